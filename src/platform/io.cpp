// Positional reads and gathering writes on POSIX descriptors.
#include "platform/io.h"

#include <cerrno>

#include <fcntl.h>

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
