// File helpers of the program layer.
#include "platform/files.h"

#include <string_view>

#include <sys/stat.h>
#include <sys/types.h>

namespace kelb {

int64_t file_size(FILE* stream)
{
    // ftello/fseeko: lengths are 64-bit inside the program, whatever the
    // format later allows.
    off_t here = ftello(stream);
    if (here < 0)
        return -1;
    if (fseeko(stream, 0, SEEK_END) != 0)
        return -1;
    off_t end = ftello(stream);
    if (end < 0)
        return -1;
    if (fseeko(stream, here, SEEK_SET) != 0)
        return -1;
    return static_cast<int64_t>(end);
}

bool stream_file::open(const char* name, const char* mode, size_t buffer_size)
{
    close();
    file_ = std::fopen(name, mode);
    if (file_ == nullptr)
        return false;
    if (buffer_size > 0) {
        // Page-aligned: the kernel copies into and out of an aligned buffer
        // several times faster than into one that starts inside a page.
        size_t rounded = (buffer_size + STREAM_BUFFER_ALIGN - 1) / STREAM_BUFFER_ALIGN * STREAM_BUFFER_ALIGN;
        buffer_.reset(static_cast<char*>(std::aligned_alloc(STREAM_BUFFER_ALIGN, rounded)));
        if (buffer_ && std::setvbuf(file_, buffer_.get(), _IOFBF, buffer_size) != 0)
            buffer_.reset();
    }
    return true;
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

std::string safe_output_name(const char* stored_name)
{
    std::string_view name(stored_name != nullptr ? stored_name : "");
    std::string safe;
    size_t pos = 0;
    while (pos <= name.size()) {
        size_t slash = name.find('/', pos);
        if (slash == std::string_view::npos)
            slash = name.size();
        std::string_view part = name.substr(pos, slash - pos);
        if (!part.empty() && part != "." && part != "..") {
            if (!safe.empty())
                safe += '/';
            safe += part;
        }
        pos = slash + 1;
    }
    if (!safe.empty() && !name.empty() && name.back() == '/')
        safe += '/';
    return safe;
}

} // namespace kelb
