// The file operations that differ between hosts, each with a POSIX and a
// Windows implementation: positional reads, gathering writes, positions of
// descriptors and streams beyond 2 GiB, the regular-file check, and an
// anonymous file in memory. The engines and jobs call these instead of the
// host's own functions.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

namespace kelb {

// The descriptor of an open stream, -1 when it has none.
int stream_descriptor(FILE* stream);

// Reads up to len bytes at offset at of the descriptor, without using or
// (on POSIX hosts) moving its position, so that threads may read pieces of
// one file at once. The number of bytes read (0 at the end of the file), or
// -1 on an error; interrupted calls are retried. (On Windows such a read
// moves the position; it is put back, and the reads of all threads are
// taken one at a time, as Windows does with synchronous reads anyway.)
int64_t read_at(int fd, void* buf, size_t len, int64_t at);

// One piece of a gathering write.
struct io_piece {
    const void* data;
    size_t len;
};

// Writes as much of the pieces, in order, as one call takes at the
// descriptor's position. The number of bytes written (possibly fewer than
// asked), or -1 on an error; interrupted calls are retried. A POSIX host
// takes at most IO_PIECES_MAX pieces a call.
inline constexpr int IO_PIECES_MAX = 64;
int64_t write_gathered(int fd, const io_piece* pieces, int count);

// The descriptor's position, -1 when it has none (a pipe).
int64_t descriptor_position(int fd);

// ftell and fseek with 64-bit positions on every host (long is 32 bits on
// Windows). -1 / non-zero on failure.
int64_t stream_tell(FILE* stream);
int stream_seek(FILE* stream, int64_t offset, int whence);

// True when the descriptor is open on a regular file (not a pipe, device or
// directory).
bool descriptor_is_regular(int fd);

// A new read-write binary stream that lives in memory, or in a temporary
// file that goes away when closed where memory files do not exist; null
// when none can be had.
FILE* anonymous_memory_file();

// Puts the standard streams into binary mode, so that a "\n" written is one
// byte on every host.
void binary_standard_streams();

} // namespace kelb
