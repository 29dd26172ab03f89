// File helpers of the program layer.
#include "platform/files.h"

#include <cstring>
#include <string_view>

#include "result.h"
#include "platform/io.h"
#include "platform/memory.h"

#include <sys/stat.h>
#include <sys/types.h>
#if defined(_WIN32)
#include <io.h>
#include <windows.h>
#endif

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

#if defined(_WIN32)

namespace {

// The kind of entry of a name, following links: 'd' a directory, 'f' a
// regular file, 'o' anything else (a device), 0 nothing.
char entry_kind(const char* name)
{
    struct _stat64 st;
    if (_stat64(name, &st) != 0)
        return 0;
    if ((st.st_mode & _S_IFMT) == _S_IFDIR)
        return 'd';
    return (st.st_mode & _S_IFMT) == _S_IFREG ? 'f' : 'o';
}

// The volume and file index of an open handle: what names one file on
// Windows as device and inode do on POSIX hosts.
bool file_identity(HANDLE h, BY_HANDLE_FILE_INFORMATION& info)
{
    return h != INVALID_HANDLE_VALUE && GetFileInformationByHandle(h, &info) != 0;
}

} // namespace

int stream_is_directory(FILE* stream)
{
    struct _stat64 st;
    if (_fstat64(_fileno(stream), &st) != 0)
        return 0;
    return (st.st_mode & _S_IFMT) == _S_IFDIR ? 1 : 0;
}

int probe_file(const char* name)
{
    // A device (CON, NUL, a serial port) exists without being opened:
    // opening one for reading can wait for input or act on it.
    const char kind = entry_kind(name);
    if (kind == 'o')
        return 1;
    if (kind == 'd')
        return 0;
    FILE* f = std::fopen(name, "rb");
    if (f == nullptr)
        return 0;
    return std::fclose(f) != 0 ? -1 : 1;
}

int entry_exists(const char* name)
{
    // A link that points nowhere still has attributes of its own.
    const DWORD attr = GetFileAttributesA(name);
    if (attr == INVALID_FILE_ATTRIBUTES)
        return 0;
    if ((attr & FILE_ATTRIBUTE_DIRECTORY) != 0 && (attr & FILE_ATTRIBUTE_REPARSE_POINT) == 0)
        return 0;
    return entry_kind(name) == 'd' ? 0 : 1;
}

int same_file(FILE* stream, const char* name)
{
    BY_HANDLE_FILE_INFORMATION a;
    BY_HANDLE_FILE_INFORMATION b;
    if (!file_identity(reinterpret_cast<HANDLE>(_get_osfhandle(_fileno(stream))), a))
        return 0;
    // Opened for no access at all, the name can be asked about even while
    // the stream holds it without sharing.
    const HANDLE h = CreateFileA(name, 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                 OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    const bool known = file_identity(h, b);
    if (h != INVALID_HANDLE_VALUE)
        CloseHandle(h);
    if (!known)
        return 0;
    return a.dwVolumeSerialNumber == b.dwVolumeSerialNumber && a.nFileIndexHigh == b.nFileIndexHigh &&
                   a.nFileIndexLow == b.nFileIndexLow
               ? 1
               : 0;
}

#else

// Files of 2 GiB and more: 32-bit hosts need 64-bit file offsets too, which
// the build asks for with _FILE_OFFSET_BITS=64.
static_assert(sizeof(off_t) == 8, "off_t must be 64 bits wide: build with -D_FILE_OFFSET_BITS=64");

int stream_is_directory(FILE* stream)
{
    struct stat st;
    if (fstat(fileno(stream), &st) != 0)
        return 0;
    return S_ISDIR(st.st_mode) ? 1 : 0;
}

int probe_file(const char* name)
{
    // Opening a pipe or a device for reading can wait for a writer forever
    // or act on the device; such an entry exists without being opened.
    struct stat st;
    if (stat(name, &st) == 0 && !S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode))
        return 1;
    FILE* f = std::fopen(name, "rb");
    if (f == nullptr)
        return 0;
    int is_dir = stream_is_directory(f);
    if (std::fclose(f) != 0)
        return is_dir ? 0 : -1;
    return is_dir ? 0 : 1;
}

int entry_exists(const char* name)
{
    struct stat st;
    if (lstat(name, &st) != 0)
        return 0;
    if (stat(name, &st) == 0 && S_ISDIR(st.st_mode))
        return 0;
    return 1;
}

int same_file(FILE* stream, const char* name)
{
    struct stat a;
    struct stat b;
    if (fstat(fileno(stream), &a) != 0 || stat(name, &b) != 0)
        return 0;
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino ? 1 : 0;
}

#endif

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

int safe_stored_name(const char* stored_name, bool windows_rules, std::string& out)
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
            if (part.find(':') != std::string_view::npos || reserved_on_windows(part))
                return RC_BAD_FORMAT;
        }
        if (!safe.empty())
            safe += '/';
        safe += part;
    }
    if (safe.empty())
        return RC_BAD_FORMAT;
    if (std::strchr(separators, name.back()) != nullptr)
        safe += '/';
    out = safe;
    return RC_OK;
}

std::string safe_output_name(const char* stored_name)
{
#ifdef _WIN32
    constexpr bool windows_host = true;
#else
    constexpr bool windows_host = false;
#endif
    std::string safe;
    if (safe_stored_name(stored_name, windows_host, safe) != RC_OK)
        safe.clear();
    return safe;
}

} // namespace kelb
