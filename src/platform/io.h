// Positional reads and gathering writes on file descriptors: the host calls
// the engines use to move large blocks without going through a stdio buffer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

namespace kelb {

// Reads up to len bytes at offset of fd into buf, retrying short reads;
// fewer only at the end of the file or a read error. The descriptor's
// position does not move.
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

} // namespace kelb
