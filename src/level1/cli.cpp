// Argument parsing, the success messages and the small helpers the
// commands share: trimmed copies, printable names and the fatal-error exit.
#include "cli.h"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#if defined(_WIN32)
#include <io.h>
#else
#include <unistd.h>
#endif

namespace kelb::cli {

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

namespace {

// The length of the valid UTF-8 character at p (at most left bytes), or 0
// when p does not start one: overlong forms, surrogates and values beyond
// U+10FFFF are not characters.
size_t utf8_length(const unsigned char* p, size_t left)
{
    const unsigned char b = p[0];
    size_t len = 0;
    unsigned char lo = 0x80;
    unsigned char hi = 0xBF;
    if (b >= 0xC2 && b <= 0xDF) {
        len = 2;
    } else if (b >= 0xE0 && b <= 0xEF) {
        len = 3;
        if (b == 0xE0)
            lo = 0xA0;
        else if (b == 0xED)
            hi = 0x9F;
    } else if (b >= 0xF0 && b <= 0xF4) {
        len = 4;
        if (b == 0xF0)
            lo = 0x90;
        else if (b == 0xF4)
            hi = 0x8F;
    } else {
        return 0;
    }
    if (left < len || p[1] < lo || p[1] > hi)
        return 0;
    for (size_t i = 2; i < len; ++i)
        if (p[i] < 0x80 || p[i] > 0xBF)
            return 0;
    return len;
}

void append_escape(std::string& out, unsigned char b)
{
    static const char hex[] = "0123456789abcdef";
    out += '\\';
    out += 'x';
    out += hex[b >> 4];
    out += hex[b & 0xF];
}

} // namespace

std::string printable_name(const char* name)
{
    std::string out;
    if (name == nullptr)
        return out;
    const auto* p = reinterpret_cast<const unsigned char*>(name);
    size_t left = std::strlen(name);
    while (left > 0) {
        const unsigned char b = *p;
        if (b < 0x80) {
            if (b < 0x20 || b == 0x7F)
                append_escape(out, b);
            else
                out += static_cast<char>(b);
            ++p;
            --left;
            continue;
        }
        size_t len = utf8_length(p, left);
        if (len == 0) {
            // A stray byte: only the C1 range could act on a terminal.
            if (b <= 0x9F)
                append_escape(out, b);
            else
                out += static_cast<char>(b);
            ++p;
            --left;
            continue;
        }
        // U+0080-U+009F are C2 80 to C2 9F.
        const bool c1 = len == 2 && b == 0xC2 && p[1] <= 0x9F;
        for (size_t i = 0; i < len; ++i) {
            if (c1)
                append_escape(out, p[i]);
            else
                out += static_cast<char>(p[i]);
        }
        p += len;
        left -= len;
    }
    return out;
}

static bool is_terminal(std::FILE* stream)
{
#if defined(_WIN32)
    return _isatty(_fileno(stream)) != 0;
#else
    return isatty(fileno(stream)) == 1;
#endif
}

bool stderr_is_terminal()
{
    return is_terminal(stderr);
}

bool stdout_is_terminal()
{
    return is_terminal(stdout);
}

reason_note note_of(int code, const kelb_error* e)
{
    reason_note note;
    if (e == nullptr || e->reason == nullptr || e->reason[0] == '\0')
        return note;
    // A record without a cause of its own gives the result's text, which
    // the result line says already.
    if (code != KELB_OK && std::strcmp(e->reason, kelb_result_message(code)) == 0)
        return note;
    note.file = e->file != nullptr ? e->file : "";
    note.reason = e->reason;
    return note;
}

void print_reason(int code, const reason_note& note)
{
    if (note.reason.empty() || !stderr_is_terminal())
        return;
    std::string line;
    if (code == KELB_OK && stdout_is_terminal())
        line += '\n';
    line += "kelb: ";
    if (!note.file.empty())
        line += printable_name(note.file.c_str()) + ": ";
    line += printable_name(note.reason.c_str()) + "\n";
    // After what standard output holds so far, on the terminal too.
    std::fflush(stdout);
    std::fputs(line.c_str(), stderr);
    std::fflush(stderr);
}

void messages_only_from_here()
{
#if defined(SIGPIPE)
    std::signal(SIGPIPE, SIG_IGN);
#endif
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
