// The host's file operations: POSIX calls, or their Windows counterparts.
#include "platform/io.h"

#include <algorithm>
#include <cerrno>
#include <climits>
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
#if defined(__linux__)
#include <linux/magic.h>
#include <sys/vfs.h>
#endif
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

// Positional reads put the handle's position back: one at a time.
std::mutex position_lock;

} // namespace

size_t read_at_all(int fd, void* buf, size_t len, uint64_t offset, int& error)
{
    error = 0;
    const HANDLE h = reinterpret_cast<HANDLE>(_get_osfhandle(fd));
    if (h == INVALID_HANDLE_VALUE) {
        error = EBADF;
        return 0;
    }
    // A read at an offset still moves the position of a handle opened for
    // ordinary (synchronous) use, and the callers rely on it staying where
    // the stream left it, as pread leaves it: it is put back. The lock makes
    // that whole across threads.
    std::lock_guard<std::mutex> hold(position_lock);
    LARGE_INTEGER zero{};
    LARGE_INTEGER here{};
    if (!SetFilePointerEx(h, zero, &here, FILE_CURRENT)) {
        error = EIO;
        return 0;
    }
    auto* p = static_cast<uint8_t*>(buf);
    size_t got = 0;
    while (got < len) {
        const int64_t r = read_at_once(h, p + got, len - got, offset + got);
        if (r < 0)
            error = EIO;
        if (r <= 0)
            break;
        got += static_cast<size_t>(r);
    }
    SetFilePointerEx(h, here, nullptr, FILE_BEGIN);
    return got;
}

int64_t descriptor_length(int fd)
{
    return _lseeki64(fd, 0, SEEK_END);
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
            if (w <= 0) {
                if (w == 0)
                    errno = EIO;
                return false;
            }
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

bool descriptor_seek(int fd, uint64_t offset)
{
    return offset <= static_cast<uint64_t>(INT64_MAX) &&
           _lseeki64(fd, static_cast<int64_t>(offset), SEEK_SET) == static_cast<int64_t>(offset);
}

long long read_some(int fd, void* buf, size_t cap, int& error)
{
    const int r = _read(fd, buf, static_cast<unsigned>(std::min<size_t>(cap, 0x40000000u)));
    error = r < 0 ? errno : 0;
    return r;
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

// Inputs are read at their offsets here: nothing is mapped, so nothing
// needs a guard.
input_mapping::~input_mapping() = default;

bool input_mapping::map(int, uint64_t)
{
    return false;
}

bool run_guarded(void (*fn)(void*), void* arg)
{
    fn(arg);
    return true;
}

// Outputs are written, never mapped.
bool output_mapping::suits(int)
{
    return false;
}

bool output_mapping::map(int, uint64_t, size_t)
{
    return false;
}

void output_mapping::unmap() {}

bool descriptor_set_length(int fd, uint64_t len)
{
    return _chsize_s(fd, static_cast<__int64>(len)) == 0;
}

#else

// Files of 2 GiB and more: 32-bit hosts need 64-bit file offsets too, which
// the build asks for with _FILE_OFFSET_BITS=64.
static_assert(sizeof(off_t) == 8, "off_t must be 64 bits wide: build with -D_FILE_OFFSET_BITS=64");

size_t read_at_all(int fd, void* buf, size_t len, uint64_t offset, int& error)
{
    error = 0;
    auto* p = static_cast<uint8_t*>(buf);
    size_t got = 0;
    while (got < len) {
        const ssize_t r = ::pread(fd, p + got, len - got, static_cast<off_t>(offset + got));
        if (r < 0 && errno == EINTR)
            continue;
        if (r < 0)
            error = errno;
        if (r <= 0)
            break;
        got += static_cast<size_t>(r);
    }
    return got;
}

int64_t descriptor_length(int fd)
{
    const off_t end = ::lseek(fd, 0, SEEK_END);
    return end < 0 ? -1 : static_cast<int64_t>(end);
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
        if (w <= 0) {
            if (w == 0)
                errno = EIO;
            return false;
        }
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

bool descriptor_seek(int fd, uint64_t offset)
{
    return offset <= static_cast<uint64_t>(INT64_MAX) &&
           ::lseek(fd, static_cast<off_t>(offset), SEEK_SET) == static_cast<off_t>(offset);
}

long long read_some(int fd, void* buf, size_t cap, int& error)
{
    ssize_t r;
    do
        r = ::read(fd, buf, std::min<size_t>(cap, SSIZE_MAX));
    while (r < 0 && errno == EINTR);
    error = r < 0 ? errno : 0;
    return r;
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

namespace {

// The jump out of the guarded call running on this thread, if any. The
// handler runs on the thread that faulted, so the jump is that thread's.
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
// read at offsets instead.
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

input_mapping::~input_mapping()
{
    if (data_ != nullptr)
        (void)::munmap(const_cast<uint8_t*>(data_), len_);
}

bool input_mapping::map(int fd, uint64_t len)
{
    if (data_ != nullptr || len == 0 || len > SIZE_MAX / 2 || !bus_errors_caught())
        return false;
    int flags = MAP_SHARED;
#ifdef MAP_POPULATE
    // The pages are in the page cache after the first pass anyway; mapping
    // them all in one call costs less than a fault for every few.
    flags |= MAP_POPULATE;
#endif
    void* p = ::mmap(nullptr, static_cast<size_t>(len), PROT_READ, flags, fd, 0);
    if (p == MAP_FAILED)
        return false;
    data_ = static_cast<const uint8_t*>(p);
    len_ = static_cast<size_t>(len);
    return true;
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

bool output_mapping::suits(int fd)
{
#if defined(__linux__)
    struct statfs fs;
    return descriptor_is_regular(fd) && ::fstatfs(fd, &fs) == 0 &&
           static_cast<unsigned long>(fs.f_type) == TMPFS_MAGIC && bus_errors_caught();
#else
    (void)fd;
    return false;
#endif
}

bool output_mapping::map(int fd, uint64_t offset, size_t len)
{
    unmap();
    const long page_size = ::sysconf(_SC_PAGESIZE);
    const uint64_t page = page_size > 0 ? static_cast<uint64_t>(page_size) : 4096;
    const uint64_t lead = offset % page;
    if (len == 0 || len > SIZE_MAX - lead || offset - lead > static_cast<uint64_t>(INT64_MAX))
        return false;
    void* p = ::mmap(nullptr, len + lead, PROT_READ | PROT_WRITE, MAP_SHARED, fd,
                     static_cast<off_t>(offset - lead));
    if (p == MAP_FAILED)
        return false;
    base_ = p;
    len_ = len + lead;
    data_ = static_cast<uint8_t*>(p) + lead;
    return true;
}

void output_mapping::unmap()
{
    if (base_ != nullptr)
        (void)::munmap(base_, len_);
    base_ = nullptr;
    data_ = nullptr;
    len_ = 0;
}

bool descriptor_set_length(int fd, uint64_t len)
{
    return len <= static_cast<uint64_t>(INT64_MAX) && ::ftruncate(fd, static_cast<off_t>(len)) == 0;
}

#endif

} // namespace kelb
