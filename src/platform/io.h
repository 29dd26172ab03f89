// The file operations that differ between hosts, each with a POSIX and a
// Windows implementation: positional reads and gathering writes on file
// descriptors (how the engines move large blocks without going through a
// stdio buffer), the mapped input of one thread and the guard of its reads,
// lengths and positions of descriptors and streams beyond 2 GiB, and the
// regular-file check. The engines and jobs call these
// instead of the host's own functions.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

namespace kelb {

// Reads up to len bytes at offset of fd into buf, retrying short reads;
// fewer only at the end of the file (error 0) or a read error (error the
// errno of the failed read). The descriptor's position does not move (on
// Windows, where such a read moves it, it is put back, and the reads of all
// threads are taken one at a time, as Windows does with synchronous reads
// anyway).
size_t read_at_all(int fd, void* buf, size_t len, uint64_t offset, int& error);

// The length of what fd reads, a file or a block device: the offset of its
// end. -1 when it has none.
int64_t descriptor_length(int fd);

// A read-only mapping of the first bytes of an input file, for the one
// thread that counts and encodes it: both passes then read the page cache in
// place, where copying it through a buffer costs about a tenth of the job on
// one core. Its pages are the page cache's, counted as the process's
// file-backed memory. Read it only inside run_guarded.
class input_mapping {
public:
    input_mapping() = default;
    input_mapping(const input_mapping&) = delete;
    input_mapping& operator=(const input_mapping&) = delete;
    ~input_mapping();

    // Maps the first len bytes of fd; false, and nothing mapped, where the
    // host or the file refuses, or where a read of a page the file no
    // longer holds could not be caught (a handler of the program's own
    // owns SIGBUS). The caller then reads at offsets instead.
    bool map(int fd, uint64_t len);
    const uint8_t* data() const { return data_; }

private:
    const uint8_t* data_ = nullptr;
    size_t len_ = 0;
};

// Calls fn(arg) so that a read of a mapped page that its file no longer
// holds (the file was cut short meanwhile) ends fn early: false then, true
// when fn ran to its end. fn must hold nothing that needs cleaning up when
// it is cut short. A fault outside such a call goes to the handler there
// was before.
bool run_guarded(void (*fn)(void*), void* arg);

// A writable shared mapping of a stretch of an output file, for the
// workers that place its bytes themselves where the file system's writes
// cost more than its page faults (tmpfs, whose pages are memory). Written
// only inside run_guarded: a page the file system has no room for any more
// (filled by another process meanwhile) faults instead of failing a write.
class output_mapping {
public:
    output_mapping() = default;
    output_mapping(const output_mapping&) = delete;
    output_mapping& operator=(const output_mapping&) = delete;
    ~output_mapping() { unmap(); }

    // Whether the file open as fd is a regular file on a file system whose
    // outputs are cheaper mapped than written, and a fault of a mapped page
    // would be caught.
    static bool suits(int fd);
    // Maps the len bytes at offset of fd, which the file must already hold
    // (its length set); false, and nothing mapped, when the host refuses.
    bool map(int fd, uint64_t offset, size_t len);
    // The byte at the offset mapped.
    uint8_t* data() const { return data_; }
    void unmap();

private:
    uint8_t* data_ = nullptr;
    void* base_ = nullptr;
    size_t len_ = 0;
};

// Sets the length of the file open as fd; false, with errno, on failure.
bool descriptor_set_length(int fd, uint64_t len);

struct byte_piece {
    const uint8_t* data;
    size_t len;
};

// Writes the pieces in order to fd, in as few calls as the host allows,
// resuming after short writes; false on an error (errno tells which).
bool write_pieces(int fd, const byte_piece* pieces, size_t count);

// The descriptor of stream and the position of the stream's next byte in
// it, when stream is a regular file with a known position: only then may
// its bytes be read out of order. False otherwise.
bool regular_stream_at(FILE* stream, int& fd, uint64_t& at);

// The descriptor behind stream, -1 when it has none.
int stream_descriptor(FILE* stream);

// The position of fd, -1 when it has none (a pipe or a terminal).
int64_t descriptor_position(int fd);
// Puts fd at offset from its start; false when it cannot move.
bool descriptor_seek(int fd, uint64_t offset);

// One read of up to cap bytes from fd at its position, retried only when a
// signal cut it off: the count read (0 at the end), or -1 with error the
// errno. A pipe or a socket gives what has arrived, without waiting for
// cap bytes.
long long read_some(int fd, void* buf, size_t cap, int& error);

// ftell and fseek with 64-bit positions on every host (long is 32 bits on
// Windows). -1 / non-zero on failure.
int64_t stream_tell(FILE* stream);
int stream_seek(FILE* stream, int64_t offset, int whence);

// True when the descriptor is open on a regular file (not a pipe, device or
// directory).
bool descriptor_is_regular(int fd);

} // namespace kelb
