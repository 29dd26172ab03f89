// The bit stream: buffered passes over a FILE, bits most significant first,
// passes beginning and ending on byte boundaries. Each job owns its own
// bit_stream; one of them holds at most one pass at a time.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>

#include "format.h"

namespace kelb {

enum : int {
    BIO_READ = 0,
    BIO_READ_END = 1,
    BIO_WRITE = 2,
    BIO_WRITE_END = 3,
};

// Not copyable: a pass belongs to the one object that opened it. Destroying
// a bit_stream with a pass still open releases its buffer and touches no
// stream: the stream may already be closed, and a job that gives up on a
// pass gives up on its output too.
class bit_stream {
public:
    bit_stream() = default;
    bit_stream(const bit_stream&) = delete;
    bit_stream& operator=(const bit_stream&) = delete;

    // Opens or ends a pass; a result code.
    [[nodiscard]] int bio_set_mode(FILE* stream, int mode);
    // 0 or 1; -1 when no read pass is open, the data is exhausted or reading
    // failed.
    int bio_get_bit();
    // 0..255; -1 for no bits; 256..1919 when the data ended inside the byte.
    int bio_get_byte();
    // While reading: the bits of the current byte that no get has taken, as
    // the low bits of a number; 0 at a byte boundary and outside a read pass.
    int bio_rest_of_byte() const;
    // 1 on success, -1 on failure.
    int bio_put_bit(int bit);
    int bio_put_byte(int value);
    int bio_write_bits(int value, int count);

private:
    struct free_deleter {
        void operator()(uint8_t* p) const { std::free(p); }
    };

    int bio_get_bits(int n);
    int bio_put_bits(int value, int n);
    int bio_flush();
    bool full_block_pending() const;
    bool write_out(int count);
    int open_pass(FILE* s, int new_mode);
    int end_read_pass(FILE* s);
    int end_write_pass(FILE* s);

    // Invariants while writing: every bit at and after (byte_idx, bit_idx)
    // is 0, so bits are OR-ed into place. While reading: byte_idx <=
    // buf_len, and byte_idx == buf_len means exhausted (possible only
    // after a short fetch at the end of the file).
    // byte_idx and bit_idx are not neighbours: the test of both for 0 on
    // every put would become one wide load waiting on the two narrow stores
    // of the put before, which halves the speed of single-bit puts.
    std::unique_ptr<uint8_t[], free_deleter> buffer;
    int byte_idx = 0;
    int mode = BIO_READ_END;
    int bit_idx = 0;
    bool buf_empty = true;
    int buf_len = BIO_BUF_SIZE;
    FILE* stream = nullptr;
};

} // namespace kelb
