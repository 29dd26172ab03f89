// The host's file operations: POSIX calls, or their Windows counterparts.
#include "platform/io.h"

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
#include <csetjmp>
#include <csignal>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/uio.h>
#include <unistd.h>
#endif

namespace kelb {

bool regular_stream_at(FILE* stream, int& fd, uint64_t& at)
{
    fd = stream_descriptor(stream);
    if (!descriptor_is_regular(fd))
        return false;
    const int64_t here = stream_tell(stream);
    if (here < 0)
        return false;
    at = static_cast<uint64_t>(here);
    return true;
}

#if defined(_WIN32)

namespace {

// One positional read of at most 4 GiB - 1 bytes: the count read, 0 at the
// end of the file, -1 on an error.
int64_t read_at_once(HANDLE h, void* buf, size_t len, uint64_t at)
{
    const DWORD want = static_cast<DWORD>(std::min<size_t>(len, 0xFFFFF000u));
    OVERLAPPED where{};
    where.Offset = static_cast<DWORD>(at);
    where.OffsetHigh = static_cast<DWORD>(at >> 32);
    DWORD got = 0;
    if (ReadFile(h, buf, want, &got, &where) != 0)
        return static_cast<int64_t>(got);
    return GetLastError() == ERROR_HANDLE_EOF ? 0 : -1;
}

// Positional reads and writes put the handle's position back: one at a
// time.
std::mutex position_lock;

} // namespace

size_t read_at_all(int fd, void* buf, size_t len, uint64_t offset)
{
    const HANDLE h = reinterpret_cast<HANDLE>(_get_osfhandle(fd));
    if (h == INVALID_HANDLE_VALUE)
        return 0;
    // A read at an offset still moves the position of a handle opened for
    // ordinary (synchronous) use, and the callers rely on it staying where
    // the stream left it, as pread leaves it: it is put back. The lock makes
    // that whole across threads.
    std::lock_guard<std::mutex> hold(position_lock);
    LARGE_INTEGER zero{};
    LARGE_INTEGER here{};
    if (!SetFilePointerEx(h, zero, &here, FILE_CURRENT))
        return 0;
    auto* p = static_cast<uint8_t*>(buf);
    size_t got = 0;
    while (got < len) {
        const int64_t r = read_at_once(h, p + got, len - got, offset + got);
        if (r <= 0)
            break;
        got += static_cast<size_t>(r);
    }
    SetFilePointerEx(h, here, nullptr, FILE_BEGIN);
    return got;
}

bool write_at_all(int fd, const void* buf, size_t len, uint64_t offset)
{
    const HANDLE h = reinterpret_cast<HANDLE>(_get_osfhandle(fd));
    if (h == INVALID_HANDLE_VALUE) {
        errno = EBADF;
        return false;
    }
    // As with reads: the handle's position is put back, under the same lock.
    std::lock_guard<std::mutex> hold(position_lock);
    LARGE_INTEGER zero{};
    LARGE_INTEGER here{};
    if (!SetFilePointerEx(h, zero, &here, FILE_CURRENT)) {
        errno = EIO;
        return false;
    }
    const auto* p = static_cast<const uint8_t*>(buf);
    size_t done = 0;
    bool ok = true;
    while (done < len) {
        const DWORD want = static_cast<DWORD>(std::min<size_t>(len - done, 0xFFFFF000u));
        OVERLAPPED where{};
        where.Offset = static_cast<DWORD>(offset + done);
        where.OffsetHigh = static_cast<DWORD>((offset + done) >> 32);
        DWORD put = 0;
        if (!WriteFile(h, p + done, want, &put, &where) || put == 0) {
            errno = GetLastError() == ERROR_DISK_FULL ? ENOSPC : EIO;
            ok = false;
            break;
        }
        done += put;
    }
    SetFilePointerEx(h, here, nullptr, FILE_BEGIN);
    return ok;
}

reserve_result reserve_file(int, uint64_t, uint64_t len)
{
    // The single writer runs here: it needs no reservation.
    return len == 0 ? reserve_result::reserved : reserve_result::not_supported;
}

int64_t descriptor_size(int fd)
{
    struct _stat64 st;
    if (_fstat64(fd, &st) != 0)
        return -1;
    return static_cast<int64_t>(st.st_size);
}

bool cut_file(int fd, uint64_t len)
{
    return len <= static_cast<uint64_t>(INT64_MAX) && _chsize_s(fd, static_cast<int64_t>(len)) == 0;
}

uint8_t* map_for_writing(int, uint64_t, uint64_t, output_map& map)
{
    // No shared mappings of outputs here: the caller writes instead.
    map = {};
    return nullptr;
}

bool prepare_mapped(uint8_t*, size_t)
{
    return true;
}

bool unmap_output(output_map& map)
{
    map = {};
    return true;
}

const uint8_t* map_for_reading(int, uint64_t, output_map& map)
{
    // Inputs are read through buffers here.
    map = {};
    return nullptr;
}

bool run_guarded(void (*fn)(void*), void* arg)
{
    fn(arg);
    return true;
}

bool write_pieces(int fd, const byte_piece* pieces, size_t count)
{
    // No gathering write for ordinary handles: the pieces go one by one,
    // straight to the descriptor, which is what saves the copy.
    for (size_t i = 0; i < count; ++i) {
        const uint8_t* p = pieces[i].data;
        size_t left = pieces[i].len;
        while (left > 0) {
            const unsigned n = static_cast<unsigned>(std::min<size_t>(left, 0x40000000u));
            const int w = _write(fd, p, n);
            if (w <= 0)
                return false;
            p += w;
            left -= static_cast<size_t>(w);
        }
    }
    return true;
}

int stream_descriptor(FILE* stream)
{
    return _fileno(stream);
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
    wchar_t dir[MAX_PATH + 1];
    wchar_t name[MAX_PATH + 1];
    const DWORD n = GetTempPathW(MAX_PATH + 1, dir);
    if (n == 0 || n > MAX_PATH || GetTempFileNameW(dir, L"kel", 0, name) == 0)
        return nullptr;
    const int fd = _wopen(name, _O_RDWR | _O_BINARY | _O_TEMPORARY | _O_SHORT_LIVED | _O_NOINHERIT);
    if (fd < 0) {
        DeleteFileW(name);
        return nullptr;
    }
    FILE* stream = _fdopen(fd, "w+b");
    if (stream == nullptr)
        _close(fd);
    return stream;
}

#else

// Files of 2 GiB and more: 32-bit hosts need 64-bit file offsets too, which
// the build asks for with _FILE_OFFSET_BITS=64.
static_assert(sizeof(off_t) == 8, "off_t must be 64 bits wide: build with -D_FILE_OFFSET_BITS=64");

size_t read_at_all(int fd, void* buf, size_t len, uint64_t offset)
{
    auto* p = static_cast<uint8_t*>(buf);
    size_t got = 0;
    while (got < len) {
        const ssize_t r = ::pread(fd, p + got, len - got, static_cast<off_t>(offset + got));
        if (r < 0 && errno == EINTR)
            continue;
        if (r <= 0)
            break;
        got += static_cast<size_t>(r);
    }
    return got;
}

bool write_at_all(int fd, const void* buf, size_t len, uint64_t offset)
{
    const auto* p = static_cast<const uint8_t*>(buf);
    size_t done = 0;
    while (done < len) {
        const ssize_t w = ::pwrite(fd, p + done, len - done, static_cast<off_t>(offset + done));
        if (w < 0 && errno == EINTR)
            continue;
        if (w <= 0) {
            if (w == 0)
                errno = EIO;
            return false;
        }
        done += static_cast<size_t>(w);
    }
    return true;
}

reserve_result reserve_file(int fd, uint64_t offset, uint64_t len)
{
    if (len == 0)
        return reserve_result::reserved;
    if (offset > static_cast<uint64_t>(INT64_MAX) || len > static_cast<uint64_t>(INT64_MAX) - offset)
        return reserve_result::not_supported;
    // posix_fallocate is not used: where the file system cannot allocate,
    // the C library emulates it by writing a byte into every block, which
    // costs a pass over the output and makes nothing safer.
#if defined(__linux__)
    int r;
    do {
        r = ::fallocate(fd, 0, static_cast<off_t>(offset), static_cast<off_t>(len));
    } while (r != 0 && errno == EINTR);
    if (r == 0)
        return reserve_result::reserved;
    if (errno == EOPNOTSUPP || errno == ENOSYS || errno == EINVAL || errno == ENODEV || errno == ESPIPE)
        return reserve_result::not_supported;
    return reserve_result::failed;
#else
    // Elsewhere the single writer runs: it needs no reservation.
    (void)fd;
    return reserve_result::not_supported;
#endif
}

int64_t descriptor_size(int fd)
{
    struct stat st;
    if (::fstat(fd, &st) != 0)
        return -1;
    return static_cast<int64_t>(st.st_size);
}

bool cut_file(int fd, uint64_t len)
{
    return len <= static_cast<uint64_t>(INT64_MAX) && ::ftruncate(fd, static_cast<off_t>(len)) == 0;
}

uint8_t* map_for_writing(int fd, uint64_t offset, uint64_t len, output_map& map)
{
    map = {};
    const long page = ::sysconf(_SC_PAGESIZE);
    if (page <= 0 || len == 0 || len > SIZE_MAX / 2)
        return nullptr;
    const uint64_t from = offset - offset % static_cast<uint64_t>(page);
    const size_t size = static_cast<size_t>(offset - from + len);
    void* p = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, static_cast<off_t>(from));
    if (p == MAP_FAILED)
        return nullptr;
    map.base = p;
    map.size = size;
    return static_cast<uint8_t*>(p) + (offset - from);
}

bool prepare_mapped(uint8_t* at, size_t len)
{
#ifdef MADV_POPULATE_WRITE
    const uintptr_t page = static_cast<uintptr_t>(::sysconf(_SC_PAGESIZE));
    const uintptr_t from = reinterpret_cast<uintptr_t>(at) / page * page;
    const uintptr_t to = reinterpret_cast<uintptr_t>(at) + len;
    // The pages come in one call rather than a fault each, and a page that
    // cannot be had is an error here rather than a signal on the store.
    if (::madvise(reinterpret_cast<void*>(from), to - from, MADV_POPULATE_WRITE) == 0)
        return true;
    if (errno == EINVAL)
        return true; // an older kernel: the blocks were reserved anyway
    if (errno == EFAULT)
        errno = ENOSPC;
    return false;
#else
    (void)at;
    (void)len;
    return true;
#endif
}

bool unmap_output(output_map& map)
{
    if (map.base == nullptr)
        return true;
    const bool ok = ::munmap(map.base, map.size) == 0;
    map = {};
    return ok;
}

namespace {

// The jump out of the guarded call running on this thread, if any.
thread_local sigjmp_buf* guard_jump = nullptr;
struct sigaction bus_before;
std::once_flag bus_handler_set;

void on_bus_error(int, siginfo_t*, void*)
{
    if (sigjmp_buf* jump = guard_jump) {
        guard_jump = nullptr;
        siglongjmp(*jump, 1);
    }
    // Not a read of a guarded call: the handler from before takes the
    // fault when the access is made again on return.
    ::sigaction(SIGBUS, &bus_before, nullptr);
}

// Whether a read of a mapping would be caught. The handler is set only
// where SIGBUS still has its default action, so that a program's own
// handler is never replaced; where one is set, before or after, inputs are
// read through buffers instead.
bool bus_errors_caught()
{
    std::call_once(bus_handler_set, [] {
        struct sigaction now{};
        if (::sigaction(SIGBUS, nullptr, &now) != 0 || (now.sa_flags & SA_SIGINFO) ||
            now.sa_handler != SIG_DFL)
            return;
        struct sigaction sa{};
        sa.sa_sigaction = on_bus_error;
        // Not blocked while handled, so that the jump, which keeps the
        // signal mask as it is, leaves it unblocked.
        sa.sa_flags = SA_SIGINFO | SA_NODEFER;
        sigemptyset(&sa.sa_mask);
        ::sigaction(SIGBUS, &sa, &bus_before);
    });
    struct sigaction now{};
    return ::sigaction(SIGBUS, nullptr, &now) == 0 && (now.sa_flags & SA_SIGINFO) &&
           now.sa_sigaction == on_bus_error;
}

} // namespace

const uint8_t* map_for_reading(int fd, uint64_t len, output_map& map)
{
    map = {};
    if (len == 0 || len > SIZE_MAX / 2)
        return nullptr;
    if (!bus_errors_caught())
        return nullptr;
    int flags = MAP_SHARED;
#ifdef MAP_POPULATE
    // The pages are in the page cache after the first pass anyway; mapping
    // them all in one call costs less than a fault for every few.
    flags |= MAP_POPULATE;
#endif
    void* p = ::mmap(nullptr, static_cast<size_t>(len), PROT_READ, flags, fd, 0);
    if (p == MAP_FAILED)
        return nullptr;
    map.base = p;
    map.size = static_cast<size_t>(len);
    return static_cast<const uint8_t*>(p);
}


bool run_guarded(void (*fn)(void*), void* arg)
{
    sigjmp_buf jump;
    if (sigsetjmp(jump, 0) != 0)
        return false;
    guard_jump = &jump;
    fn(arg);
    guard_jump = nullptr;
    return true;
}

bool write_pieces(int fd, const byte_piece* pieces, size_t count)
{
    constexpr size_t MAX_IOV = 64;
    struct iovec iov[MAX_IOV];
    size_t i = 0, skip = 0;
    while (i < count) {
        int k = 0;
        for (size_t j = i; j < count && k < static_cast<int>(MAX_IOV); ++j) {
            const size_t off = j == i ? skip : 0;
            iov[k].iov_base = const_cast<uint8_t*>(pieces[j].data + off);
            iov[k].iov_len = pieces[j].len - off;
            ++k;
        }
        const ssize_t w = ::writev(fd, iov, k);
        if (w < 0 && errno == EINTR)
            continue;
        if (w <= 0)
            return false;
        // Step past what went out; a short write resumes mid-piece.
        size_t left = static_cast<size_t>(w);
        while (i < count && left >= pieces[i].len - skip) {
            left -= pieces[i].len - skip;
            skip = 0;
            ++i;
        }
        skip += left;
    }
    return true;
}

int stream_descriptor(FILE* stream)
{
    return fileno(stream);
}

int64_t descriptor_position(int fd)
{
    const off_t at = ::lseek(fd, 0, SEEK_CUR);
    return at < 0 ? -1 : static_cast<int64_t>(at);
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

#endif

} // namespace kelb
