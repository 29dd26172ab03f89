// Streams that close themselves and carry a large buffer, the length of a
// stream, and the safe form of a stored name.
#include "platform/files.h"

#include <cstring>
#include <string_view>

#include "result.h"
#include "platform/io.h"
#include "platform/memory.h"

namespace kelb {

int64_t file_size(FILE* stream)
{
    // Lengths are 64-bit inside the program, whatever the format later
    // allows.
    const int64_t here = stream_tell(stream);
    if (here < 0)
        return -1;
    if (stream_seek(stream, 0, SEEK_END) != 0)
        return -1;
    const int64_t end = stream_tell(stream);
    if (end < 0)
        return -1;
    if (stream_seek(stream, here, SEEK_SET) != 0)
        return -1;
    return end;
}

bool stream_file::open(const char* name, const char* mode, size_t buffer_size)
{
    return attach(std::fopen(name, mode), buffer_size);
}

bool stream_file::attach(FILE* file, size_t buffer_size)
{
    close();
    file_ = file;
    if (file_ == nullptr)
        return false;
    if (buffer_size > 0) {
        // Page-aligned: the kernel copies into and out of an aligned buffer
        // several times faster than into one that starts inside a page.
        size_t rounded = (buffer_size + STREAM_BUFFER_ALIGN - 1) / STREAM_BUFFER_ALIGN * STREAM_BUFFER_ALIGN;
        buffer_.reset(static_cast<char*>(aligned_block(STREAM_BUFFER_ALIGN, rounded)));
        if (buffer_ && std::setvbuf(file_, buffer_.get(), _IOFBF, buffer_size) != 0)
            buffer_.reset();
    }
    return true;
}

void stream_file::free_deleter::operator()(char* p) const
{
    aligned_block_free(p);
}

int stream_file::close()
{
    if (file_ == nullptr)
        return 0;
    int rc = std::fclose(file_);
    file_ = nullptr;
    buffer_.reset();
    return rc == 0 ? 0 : EOF;
}

namespace {

char ascii_upper(char c)
{
    return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
}

// CON, PRN, AUX, NUL, COM1-9 and LPT1-9 open a device wherever they stand,
// whatever follows their first '.', and Windows ignores blanks before it.
bool reserved_on_windows(std::string_view part)
{
    std::string_view stem = part.substr(0, part.find('.'));
    while (!stem.empty() && stem.back() == ' ')
        stem.remove_suffix(1);
    std::string upper;
    for (char c : stem)
        upper.push_back(ascii_upper(c));
    if (upper == "CON" || upper == "PRN" || upper == "AUX" || upper == "NUL")
        return true;
    return upper.size() == 4 && (upper.starts_with("COM") || upper.starts_with("LPT")) &&
           upper[3] >= '1' && upper[3] <= '9';
}

bool dots_and_blanks_only(std::string_view part)
{
    return part.find_first_not_of(". ") == std::string_view::npos;
}

} // namespace

int safe_stored_name(const char* stored_name, bool windows_rules, std::string& out, cause* why)
{
    out.clear();
    std::string_view name(stored_name != nullptr ? stored_name : "");
    const char* separators = windows_rules ? "/\\" : "/";
    if (windows_rules) {
        // \\?\ and \\.\ (either separator) name a device or the raw
        // namespace; a drive letter names another root.
        if (name.size() >= 4 && std::strchr("/\\", name[0]) && std::strchr("/\\", name[1]) &&
            (name[2] == '?' || name[2] == '.') && std::strchr("/\\", name[3]))
            name.remove_prefix(4);
        if (name.size() >= 2 && name[1] == ':' &&
            ((name[0] >= 'A' && name[0] <= 'Z') || (name[0] >= 'a' && name[0] <= 'z')))
            name.remove_prefix(2);
    }
    std::string safe;
    size_t pos = 0;
    while (pos <= name.size()) {
        size_t sep = name.find_first_of(separators, pos);
        if (sep == std::string_view::npos)
            sep = name.size();
        std::string_view part = name.substr(pos, sep - pos);
        pos = sep + 1;
        if (part.empty() || part == "." || part == "..")
            continue;
        if (windows_rules) {
            if (dots_and_blanks_only(part))
                continue;
            if (part.find(':') != std::string_view::npos)
                return fail(why, RC_BAD_FORMAT, "", "the stored name holds a ':'");
            if (reserved_on_windows(part))
                return fail(why, RC_BAD_FORMAT, "",
                            "the stored name holds \"" + std::string(part) + "\", a device's name");
        }
        if (!safe.empty())
            safe += '/';
        safe += part;
    }
    if (safe.empty())
        return fail(why, RC_BAD_FORMAT, "", "the stored name is empty once made safe");
    if (std::strchr(separators, name.back()) != nullptr)
        safe += '/';
    out = safe;
    return RC_OK;
}

std::string safe_output_name(const char* stored_name, cause* why)
{
#ifdef _WIN32
    constexpr bool windows_host = true;
#else
    constexpr bool windows_host = false;
#endif
    std::string safe;
    if (safe_stored_name(stored_name, windows_host, safe, why) != RC_OK)
        safe.clear();
    return safe;
}

} // namespace kelb
