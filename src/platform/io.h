// The file operations that differ between hosts, each with a POSIX and a
// Windows implementation: positional reads and gathering writes on file
// descriptors (how the engines move large blocks without going through a
// stdio buffer), positions of descriptors and streams beyond 2 GiB, and the
// regular-file check. The engines and jobs call these instead of the host's
// own functions.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

namespace kelb {

// Reads up to len bytes at offset of fd into buf, retrying short reads;
// fewer only at the end of the file or a read error. The descriptor's
// position does not move (on Windows, where such a read moves it, it is put
// back, and the reads of all threads are taken one at a time, as Windows
// does with synchronous reads anyway).
size_t read_at_all(int fd, void* buf, size_t len, uint64_t offset);

// A shared read-only mapping of the first len bytes of fd, for reading an
// input in place instead of copying it through a buffer; null where the
// host or the file refuses (then map is empty and the caller reads
// instead). unmap_output frees it. Its pages are the page cache's: they
// count as the process's file-backed memory, not as its own.
struct output_map {
    void* base = nullptr;
    size_t size = 0;
};
const uint8_t* map_for_reading(int fd, uint64_t len, output_map& map);
bool unmap_output(output_map& map);

// Calls fn(arg) so that a read of a mapped page that the file no longer
// holds (it was cut short meanwhile) ends fn early: false then, true when
// fn ran to its end. Elsewhere such a read kills the process. fn must hold
// nothing that needs cleaning up when it is cut short, and it may be
// called on any thread; a fault outside such a call goes to the handler
// there was before.
bool run_guarded(void (*fn)(void*), void* arg);

struct byte_piece {
    const uint8_t* data;
    size_t len;
};

// Writes the pieces in order to fd, in as few calls as the host allows,
// resuming after short writes; false on an error.
bool write_pieces(int fd, const byte_piece* pieces, size_t count);

// The descriptor of stream and the position of the stream's next byte in
// it, when stream is a regular file with a known position: only then may
// its bytes be read out of order. False otherwise.
bool regular_stream_at(FILE* stream, int& fd, uint64_t& at);

// The descriptor behind stream, -1 when it has none.
int stream_descriptor(FILE* stream);

// The position of fd, -1 when it has none (a pipe or a terminal).
int64_t descriptor_position(int fd);

// ftell and fseek with 64-bit positions on every host (long is 32 bits on
// Windows). -1 / non-zero on failure.
int64_t stream_tell(FILE* stream);
int stream_seek(FILE* stream, int64_t offset, int whence);

// True when the descriptor is open on a regular file (not a pipe, device or
// directory).
bool descriptor_is_regular(int fd);

} // namespace kelb
