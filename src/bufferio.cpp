// The bit stream: one pass at a time per bit_stream, moving bits most
// significant first between callers and a FILE through a single block buffer.
// Write passes end padded with 0 bits to a whole byte; read passes end by
// giving back to the stream every fetched byte from which no bit was taken.
#include "bufferio.h"

#include <cassert>
#include <cstring>

#include "result.h"

namespace kelb {
namespace {

constexpr int BYTE_MASK = BIO_BUF_SIZE - 1;

} // namespace

// With nothing pending the write indices are both 0 and buf_empty is set;
// indices at 0 with buf_empty clear can only mean a full block whose
// write-out failed.
bool bit_stream::full_block_pending() const
{
    return !buf_empty && byte_idx == 0 && bit_idx == 0;
}

// Writes the first count bytes of the buffer; on success they are zeroed
// again so that the OR-into-place invariant holds for the next bytes.
bool bit_stream::write_out(int count)
{
    const size_t n = static_cast<size_t>(count);
    if (std::fwrite(buffer.get(), 1, n, stream) != n)
        return false;
    std::memset(buffer.get(), 0, n);
    return true;
}

int bit_stream::bio_get_bits(int n)
{
    assert(n >= 1);
    assert(8-bit_idx >= n);
    if (buf_empty) {
        const size_t got = std::fread(buffer.get(), 1, BIO_BUF_SIZE, stream);
        if (got < static_cast<size_t>(BIO_BUF_SIZE)) {
            // A short read that is not the end of the file is a read error;
            // buf_empty stays set so the next read tries again.
            if (!std::feof(stream))
                return -1;
            buf_len = static_cast<int>(got);
        }
        buf_empty = (buf_len == 0);
        byte_idx = 0;
        bit_idx = 0;
    }
    if (byte_idx == buf_len)
        return -1;
    const unsigned cur = buffer[byte_idx];
    const unsigned v = ((cur << bit_idx) & 0xFFu) >> (8 - n);
    bit_idx = (bit_idx + n) & 7;
    if (bit_idx == 0) {
        byte_idx = (byte_idx + 1) & BYTE_MASK;
        if (byte_idx == 0)
            buf_empty = true;
    }
    return static_cast<int>(v);
}

int bit_stream::bio_put_bits(int value, int n)
{
    assert(n >= 1);
    assert(8-bit_idx >= n);
    // A block that failed to go out is tried again before anything is OR-ed
    // over its first byte; otherwise a caller that carries on after the
    // failure would corrupt the block still waiting to be written.
    if (full_block_pending()) {
        if (!write_out(BIO_BUF_SIZE))
            return -1;
        buf_empty = true;
    }
    const unsigned v = static_cast<unsigned>(value);
    buffer[byte_idx] |= static_cast<uint8_t>(((v << (8 - n)) & 0xFFu) >> bit_idx);
    bit_idx = (bit_idx + n) & 7;
    buf_empty = false;
    if (bit_idx == 0) {
        byte_idx = (byte_idx + 1) & BYTE_MASK;
        if (byte_idx == 0) {
            // Buffer full. On failure the block stays, with buf_empty clear,
            // so that it is written again.
            if (!write_out(BIO_BUF_SIZE))
                return -1;
            buf_empty = true;
        }
    }
    return 1;
}

int bit_stream::bio_flush()
{
    int count = byte_idx + (bit_idx != 0 ? 1 : 0);
    if (count == 0 && !buf_empty)
        count = BIO_BUF_SIZE;
    if (!write_out(count))
        return -1;
    byte_idx = 0;
    bit_idx = 0;
    buf_empty = true;
    return 1;
}

int bit_stream::open_pass(FILE* s, int new_mode)
{
    if (mode != BIO_READ_END && mode != BIO_WRITE_END)
        return RC_FAILED;
    std::unique_ptr<uint8_t[], free_deleter> fresh(
        static_cast<uint8_t*>(std::malloc(BIO_BUF_SIZE)));
    if (!fresh)
        return RC_NO_MEMORY;
    byte_idx = 0;
    bit_idx = 0;
    buf_empty = true;
    stream = s;
    if (new_mode == BIO_WRITE)
        std::memset(fresh.get(), 0, BIO_BUF_SIZE);
    else
        buf_len = BIO_BUF_SIZE;
    buffer = std::move(fresh);
    mode = new_mode;
    return RC_OK;
}

int bit_stream::end_read_pass(FILE* s)
{
    if (mode != BIO_READ)
        return RC_FAILED;
    if (!buf_empty && byte_idx != buf_len) {
        // A partly read byte counts as consumed, so the offset is never > 0.
        const long back = byte_idx + (bit_idx > 0 ? 1 : 0) - buf_len;
        if (std::fseek(s, back, SEEK_CUR) != 0)
            return RC_IO_ERROR;
    }
    buffer.reset();
    mode = BIO_READ_END;
    return RC_OK;
}

int bit_stream::end_write_pass(FILE* s)
{
    if (mode != BIO_WRITE)
        return RC_FAILED;
    if (bio_flush() != 1)
        return RC_IO_ERROR;
    if (std::fflush(s) != 0)
        return RC_IO_ERROR;
    buffer.reset();
    mode = BIO_WRITE_END;
    return RC_OK;
}

int bit_stream::bio_set_mode(FILE* s, int new_mode)
{
    assert(new_mode >= BIO_READ && new_mode <= BIO_WRITE_END);
    switch (new_mode) {
    case BIO_READ:
    case BIO_WRITE:
        return open_pass(s, new_mode);
    case BIO_READ_END:
        return end_read_pass(s);
    default:
        return end_write_pass(s);
    }
}

int bit_stream::bio_get_bit()
{
    if (mode != BIO_READ)
        return -1;
    return bio_get_bits(1);
}

int bit_stream::bio_get_byte()
{
    if (mode != BIO_READ)
        return -1;
    if (bit_idx == 0)
        return bio_get_bits(8);
    // The byte straddles two stored bytes: k bits from this one, j from the
    // next. When the data ends between them the k bits are returned as
    // k * 256 + bits, which is above 255 and so marks the byte as cut short.
    const int k = 8 - bit_idx;
    const int j = bit_idx;
    const int first = bio_get_bits(k);
    if (first < 0)
        return -1;
    if (byte_idx == buf_len)
        return k * 256 + first;
    const int second = bio_get_bits(j);
    if (byte_idx == buf_len)
        return k * 256 + first;
    if (second < 0)
        return -1;
    return (first << j) | second;
}

int bit_stream::bio_rest_of_byte() const
{
    // Within a byte, that byte is in the buffer: the get that took its
    // first bits fetched it.
    if (mode != BIO_READ || bit_idx == 0)
        return 0;
    return buffer[byte_idx] & (0xFF >> bit_idx);
}

int bit_stream::bio_put_bit(int bit)
{
    if (mode != BIO_WRITE)
        return -1;
    return bio_put_bits(bit, 1);
}

int bit_stream::bio_put_byte(int value)
{
    if (mode != BIO_WRITE)
        return -1;
    if (bit_idx == 0)
        return bio_put_bits(value, 8);
    const int c = 8 - bit_idx;
    const int low = bit_idx;
    const int r = bio_put_bits(value >> low, c);
    if (r != 1)
        return r;
    return bio_put_bits(value, low);
}

int bit_stream::bio_write_bits(int value, int count)
{
    if (mode != BIO_WRITE)
        return -1;
    if (count == 0)
        return 1;
    const int c = 8 - bit_idx;
    if (count <= c)
        return bio_put_bits(value, count);
    // Split once: the top c bits complete the current byte, the rest (at
    // most 8) start the next one.
    const int r = bio_put_bits(value >> (count - c), c);
    if (r != 1)
        return r;
    return bio_put_bits(value, count - c);
}

} // namespace kelb
