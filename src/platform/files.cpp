// Streams that close themselves and carry a large buffer, the length of a
// stream, and the safe form of a stored name.
#include "platform/files.h"

#include <algorithm>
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

bool is_separator(char c)
{
    return c == '/' || c == '\\';
}

bool is_drive_letter(char c)
{
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}

// The length of the component that starts at pos: up to the next separator
// or the end.
size_t component_at(std::string_view name, size_t pos)
{
    size_t end = pos;
    while (end < name.size() && !is_separator(name[end]))
        ++end;
    return end - pos;
}

// What names another root rather than a folder of the current one, in the
// DOS and Windows reading: "\\?\" and "\\.\" (the raw and the device
// namespace), then a drive ("C:", with or without a separator after it);
// or "\\server\share\" (a share on another machine). Either separator
// counts, as everywhere in a stored name. Whatever follows is read as
// folders of the current one.
std::string_view without_root(std::string_view name)
{
    if (name.size() >= 2 && is_separator(name[0]) && is_separator(name[1])) {
        if (name.size() >= 4 && (name[2] == '?' || name[2] == '.') && is_separator(name[3])) {
            name.remove_prefix(4);
        } else {
            const size_t server = component_at(name, 2);
            const size_t share_at = 2 + server + 1;
            if (server > 0 && share_at < name.size() && component_at(name, share_at) > 0)
                return name.substr(std::min(name.size(), share_at + component_at(name, share_at) + 1));
        }
    }
    if (name.size() >= 2 && name[1] == ':' && is_drive_letter(name[0]))
        name.remove_prefix(2);
    return name;
}

// The one part of the reading that differs by host: what Windows cannot
// take as a component. A ':' would open a stream of the file or another
// drive, a reserved name a device, and Windows trims a component of dots
// and blanks only to ".." or nothing. Elsewhere all of these are ordinary
// names.
enum class windows_reading { keep, drop, refuse };

windows_reading read_on_windows(std::string_view part, std::string& reason)
{
    if (part.find_first_not_of(". ") == std::string_view::npos)
        return windows_reading::drop;
    if (part.find(':') != std::string_view::npos)
        reason = "the stored name holds a ':'";
    else if (reserved_on_windows(part))
        reason = "the stored name holds \"" + std::string(part) + "\", a device's name";
    else
        return windows_reading::keep;
    return windows_reading::refuse;
}

} // namespace

int safe_stored_name(const char* stored_name, bool windows_host, std::string& out, cause* why)
{
    out.clear();
    const std::string_view name = without_root(stored_name != nullptr ? stored_name : "");
    std::string safe;
    size_t pos = 0;
    while (pos <= name.size()) {
        const size_t len = component_at(name, pos);
        const std::string_view part = name.substr(pos, len);
        pos += len + 1;
        if (part.empty() || part == "." || part == "..")
            continue;
        if (windows_host) {
            std::string reason;
            const windows_reading reading = read_on_windows(part, reason);
            if (reading == windows_reading::drop)
                continue;
            if (reading == windows_reading::refuse)
                return fail(why, RC_BAD_FORMAT, "", reason);
        }
        if (!safe.empty())
            safe += '/';
        safe += part;
    }
    if (safe.empty())
        return fail(why, RC_BAD_FORMAT, "", "the stored name is empty once made safe");
    if (is_separator(name.back()))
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
