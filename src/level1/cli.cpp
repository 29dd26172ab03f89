// Argument parsing, the message tables and the small helpers the commands
// share: derived file names, string copies, stream lengths and the
// fatal-error exit.
#include "cli.h"

#include <cstdio>
#include <cstdlib>
#include <algorithm>
#include <cstring>
#include <memory>
#include <string>

namespace kelb::cli {

const char* const rc_messages[6] = {
    "no error",
    "invalid arguments",
    "invalid file-format",
    "memory allocation error",
    "file I/O error",
    "error encountered",
};

const char* const info_formats[4] = {
    "%s successfully compressed into %s %0.1f%%",
    "%s successfully decompressed into %s",
    "a backup file is in %s",
    "%s compressed in %s %0.1f%%",
};

namespace {

struct free_deleter {
    void operator()(char* p) const { std::free(p); }
};
using owned_text = std::unique_ptr<char, free_deleter>;

// ASCII only: the switches are ASCII letters, and the locale must not decide
// what a switch is.
char fold_lower(char c)
{
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

// The trimmed copy of argv[index] with its length. A copy of length 0 (empty,
// blanks only, or no memory) or longer than MAX_FNAME_LEN is refused, so a
// successful take always fits a name buffer.
bool take_arg(char** argv, int index, owned_text& arg, size_t& len)
{
    arg.reset(trim_copy(argv[index]));
    len = arg ? std::strlen(arg.get()) : 0;
    return len >= 1 && len <= static_cast<size_t>(MAX_FNAME_LEN);
}

void store_name(char* buffer, const char* text, size_t len)
{
    std::memset(buffer, 0, MAX_FNAME_LEN + 1);
    std::memcpy(buffer, text, len);
}

} // namespace

int parse_args(int argc, char** argv, int& command, int& style, char* file_name, char* out_name)
{
    command = 0;
    style = 0;
    std::memset(file_name, 0, MAX_FNAME_LEN + 1);
    std::memset(out_name, 0, MAX_FNAME_LEN + 1);

    if (argc < 2)
        return KELB_BAD_ARGS;

    owned_text arg;
    size_t len = 0;
    int i = 1;

    if (!take_arg(argv, i, arg, len) || len != 2 || arg.get()[0] != '-')
        return KELB_BAD_ARGS;
    switch (fold_lower(arg.get()[1])) {
    case 'a': command = CMD_ADD; break;
    case 'e': command = CMD_EXTRACT; break;
    case 'v': command = CMD_VIEW; break;
    case '?': command = CMD_HELP; break;
    default: return KELB_BAD_ARGS;
    }
    ++i;

    if (command == CMD_EXTRACT || command == CMD_VIEW) {
        // The name is taken whatever it looks like, so a file named "-a"
        // can be listed.
        if (i >= argc || !take_arg(argv, i, arg, len))
            return KELB_BAD_ARGS;
        store_name(file_name, arg.get(), len);
        ++i;
    }

    for (; i < argc; ++i) {
        if (!take_arg(argv, i, arg, len))
            return KELB_BAD_ARGS;
        const char* text = arg.get();
        if (len >= 2 && text[0] == '-') {
            switch (fold_lower(text[1])) {
            case 'o':
                ++i;
                if (i >= argc || !take_arg(argv, i, arg, len))
                    return KELB_BAD_ARGS;
                store_name(out_name, arg.get(), len);
                break;
            case 's':
                if (len != 3 || text[2] < '1' || text[2] > '3')
                    return KELB_BAD_ARGS;
                style = text[2] - '0';
                break;
            default:
                return KELB_BAD_ARGS;
            }
        } else {
            if (command != CMD_ADD)
                return KELB_BAD_ARGS;
            store_name(file_name, text, len);
        }
    }
    return KELB_OK;
}

char* trim_copy(const char* text)
{
    if (text == nullptr || text[0] == '\0')
        return nullptr;
    const char* begin = text;
    while (*begin == ' ')
        ++begin;
    const char* end = begin + std::strlen(begin);
    while (end > begin && end[-1] == ' ')
        --end;
    size_t len = static_cast<size_t>(end - begin);
    char* copy = static_cast<char*>(std::malloc(len + 1));
    if (copy == nullptr)
        return nullptr;
    std::memcpy(copy, begin, len);
    copy[len] = '\0';
    return copy;
}

char* make_file_name(const char* base, const char* ext, int strip, int max)
{
    std::string name = base != nullptr ? base : "";
    // The first '.', even one in a directory part ("a.d/x.txt" gives
    // "a" + ext): the rule is the same for every derived name.
    if (strip && name.find('.') != std::string::npos)
        name.erase(name.find('.'));
    name += ext != nullptr ? ext : "";
    name.resize(std::min(name.size(), static_cast<size_t>(std::max(max, 0))));
    return dup_string(name.c_str());
}

char* dup_string(const char* text)
{
    if (text == nullptr || text[0] == '\0')
        return nullptr;
    size_t len = std::strlen(text) + 1;
    char* copy = static_cast<char*>(std::malloc(len));
    if (copy != nullptr)
        std::memcpy(copy, text, len);
    return copy;
}

int64_t file_size(FILE* stream)
{
    long here = std::ftell(stream);
    if (here < 0 || std::fseek(stream, 0, SEEK_END) != 0)
        return -1;
    long end = std::ftell(stream);
    if (end < 0 || std::fseek(stream, here, SEEK_SET) != 0)
        return -1;
    return end;
}

void fatal_error(const char* text, int code)
{
    std::fprintf(stderr, "\nkelb - error: %s\n", text ? text : "");
    std::exit(code);
}

void fatal_node_memory()
{
    fatal_error("insufficient memory.", 5);
}

} // namespace kelb::cli
