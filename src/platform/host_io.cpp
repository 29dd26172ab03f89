// The host's file operations: POSIX calls, or their Windows counterparts.
#include "platform/host_io.h"

#include <algorithm>
#include <cerrno>
#include <mutex>

#if defined(_WIN32)
#include <fcntl.h>
#include <io.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <windows.h>
#else
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/uio.h>
#include <unistd.h>
#endif
#if defined(__linux__)
#include <sys/mman.h>
#endif

namespace kelb {

#if defined(_WIN32)

int stream_descriptor(FILE* stream)
{
    return _fileno(stream);
}

int64_t read_at(int fd, void* buf, size_t len, int64_t at)
{
    const HANDLE h = reinterpret_cast<HANDLE>(_get_osfhandle(fd));
    if (h == INVALID_HANDLE_VALUE || at < 0)
        return -1;
    // One call reads at most 4 GiB - 1 bytes; callers loop for the rest.
    const DWORD want = static_cast<DWORD>(std::min<size_t>(len, 0xFFFFF000u));
    OVERLAPPED where{};
    where.Offset = static_cast<DWORD>(static_cast<uint64_t>(at));
    where.OffsetHigh = static_cast<DWORD>(static_cast<uint64_t>(at) >> 32);
    // A read at an offset still moves the position of a handle opened for
    // ordinary (synchronous) use, and the callers rely on it staying where
    // the stream left it, as pread leaves it: it is put back. The lock makes
    // that whole across threads; Windows runs the synchronous reads of one
    // file one at a time anyway.
    static std::mutex position_lock;
    std::lock_guard<std::mutex> hold(position_lock);
    LARGE_INTEGER zero{};
    LARGE_INTEGER here{};
    if (!SetFilePointerEx(h, zero, &here, FILE_CURRENT))
        return -1;
    DWORD got = 0;
    const bool ok = ReadFile(h, buf, want, &got, &where) != 0;
    const DWORD error = ok ? 0 : GetLastError();
    if (!SetFilePointerEx(h, here, nullptr, FILE_BEGIN))
        return -1;
    if (!ok)
        return error == ERROR_HANDLE_EOF ? 0 : -1;
    return static_cast<int64_t>(got);
}

int64_t write_gathered(int fd, const io_piece* pieces, int count)
{
    // No gathering write for ordinary handles: the pieces go one by one,
    // straight to the descriptor, which is what saves the copy.
    int64_t total = 0;
    for (int i = 0; i < count; ++i) {
        const char* p = static_cast<const char*>(pieces[i].data);
        size_t left = pieces[i].len;
        while (left > 0) {
            const unsigned n = static_cast<unsigned>(std::min<size_t>(left, 0x40000000u));
            const int w = _write(fd, p, n);
            if (w <= 0)
                return total > 0 ? total : -1;
            p += w;
            left -= static_cast<size_t>(w);
            total += w;
        }
    }
    return total;
}

int64_t descriptor_position(int fd)
{
    return _lseeki64(fd, 0, SEEK_CUR);
}

int64_t stream_tell(FILE* stream)
{
    return _ftelli64(stream);
}

int stream_seek(FILE* stream, int64_t offset, int whence)
{
    return _fseeki64(stream, offset, whence);
}

bool descriptor_is_regular(int fd)
{
    struct _stat64 st;
    return fd >= 0 && _fstat64(fd, &st) == 0 && (st.st_mode & _S_IFMT) == _S_IFREG;
}

FILE* anonymous_memory_file()
{
    // tmpfile() would create its file in the root of the drive, where a
    // user may not write; this one lives in the user's temporary folder and
    // is deleted when closed.
    char dir[MAX_PATH + 1];
    char name[MAX_PATH + 1];
    const DWORD n = GetTempPathA(sizeof dir, dir);
    if (n == 0 || n > MAX_PATH || GetTempFileNameA(dir, "kel", 0, name) == 0)
        return nullptr;
    const int fd = _open(name, _O_RDWR | _O_BINARY | _O_TEMPORARY | _O_SHORT_LIVED | _O_NOINHERIT);
    if (fd < 0) {
        DeleteFileA(name);
        return nullptr;
    }
    FILE* stream = _fdopen(fd, "w+b");
    if (stream == nullptr)
        _close(fd);
    return stream;
}

void binary_standard_streams()
{
    _setmode(_fileno(stdin), _O_BINARY);
    _setmode(_fileno(stdout), _O_BINARY);
    _setmode(_fileno(stderr), _O_BINARY);
}

#else

int stream_descriptor(FILE* stream)
{
    return fileno(stream);
}

int64_t read_at(int fd, void* buf, size_t len, int64_t at)
{
    for (;;) {
        const ssize_t r = pread(fd, buf, len, static_cast<off_t>(at));
        if (r >= 0 || errno != EINTR)
            return static_cast<int64_t>(r);
    }
}

int64_t write_gathered(int fd, const io_piece* pieces, int count)
{
    iovec iov[IO_PIECES_MAX];
    const int k = std::min(count, IO_PIECES_MAX);
    for (int i = 0; i < k; ++i) {
        iov[i].iov_base = const_cast<void*>(pieces[i].data);
        iov[i].iov_len = pieces[i].len;
    }
    for (;;) {
        const ssize_t w = ::writev(fd, iov, k);
        if (w >= 0 || errno != EINTR)
            return static_cast<int64_t>(w);
    }
}

int64_t descriptor_position(int fd)
{
    return static_cast<int64_t>(::lseek(fd, 0, SEEK_CUR));
}

int64_t stream_tell(FILE* stream)
{
    return static_cast<int64_t>(ftello(stream));
}

int stream_seek(FILE* stream, int64_t offset, int whence)
{
    return fseeko(stream, static_cast<off_t>(offset), whence);
}

bool descriptor_is_regular(int fd)
{
    struct stat st;
    return fd >= 0 && fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
}

FILE* anonymous_memory_file()
{
#if defined(__linux__)
    const int fd = memfd_create("kelb", MFD_CLOEXEC);
    if (fd >= 0) {
        if (FILE* stream = fdopen(fd, "w+b"))
            return stream;
        close(fd);
    }
#endif
    return std::tmpfile();
}

void binary_standard_streams()
{
    // POSIX streams make no difference between text and binary.
}

#endif

} // namespace kelb
