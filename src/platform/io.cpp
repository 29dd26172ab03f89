// Positional reads and gathering writes on POSIX descriptors.
#include "platform/io.h"

#include <cerrno>

#include <fcntl.h>

#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/uio.h>
#include <unistd.h>

namespace kelb {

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

bool regular_stream_at(FILE* stream, int& fd, uint64_t& at)
{
    fd = fileno(stream);
    struct stat st;
    if (fd < 0 || fstat(fd, &st) != 0 || !S_ISREG(st.st_mode))
        return false;
    const off_t here = ftello(stream);
    if (here < 0)
        return false;
    at = static_cast<uint64_t>(here);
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

} // namespace kelb
