// The file operations that differ between hosts, each with a POSIX and a
// Windows implementation: positional reads and gathering writes on file
// descriptors (how the engines move large blocks without going through a
// stdio buffer), positions of descriptors and streams beyond 2 GiB, the
// regular-file check, and an anonymous file in memory. The engines, jobs
// and the program call these instead of the host's own functions.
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

// Writes len bytes of buf at offset of fd, resuming after short writes;
// false on an error (errno tells which). The descriptor's position does not
// move, so threads may write disjoint ranges of one file at once.
bool write_at_all(int fd, const void* buf, size_t len, uint64_t offset);

enum class reserve_result {
    reserved,      // the blocks are the file's: writing them cannot run out of room
    not_supported, // the host or the file system cannot reserve
    failed,        // no room, or another error (errno tells which)
};

// Allocates the blocks of len bytes at offset of fd, extending the file to
// offset + len where it is shorter.
reserve_result reserve_file(int fd, uint64_t offset, uint64_t len);

// The length of the file of fd, -1 when it has none; cutting it to len.
int64_t descriptor_size(int fd);
bool cut_file(int fd, uint64_t len);

// A shared writable mapping of len bytes at offset of fd, which must lie
// within the file and be reserved, so that threads store their ranges of
// the output directly; null where the host or file refuses (then map is
// empty and the caller writes instead). map holds what unmap_output frees.
struct output_map {
    void* base = nullptr;
    size_t size = 0;
};
uint8_t* map_for_writing(int fd, uint64_t offset, uint64_t len, output_map& map);
// Makes the mapped pages of [at, at + len) present and writable before the
// stores; false (errno ENOSPC when no page could be had) otherwise.
bool prepare_mapped(uint8_t* at, size_t len);
bool unmap_output(output_map& map);

// A shared read-only mapping of the first len bytes of fd, for reading an
// input in place instead of copying it through a buffer; null where the
// host or the file refuses (then map is empty and the caller reads
// instead). unmap_output frees it. Its pages are the page cache's: they
// count as the process's file-backed memory, not as its own.
const uint8_t* map_for_reading(int fd, uint64_t len, output_map& map);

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

// A new read-write binary stream that lives in memory, or in a temporary
// file that goes away when closed where memory files do not exist; null
// when none can be had.
FILE* anonymous_memory_file();

} // namespace kelb
