// Bits in memory, most significant bit of a byte first: the one reader and
// the one writer of the fast engines and of the memory forms of the tree.
// Both move whole 64-bit big-endian words, so a buffer they use is readable
// (reader) or writable (writer) BITS_SLACK bytes past its last byte.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/endian.h"

namespace kelb {

inline constexpr size_t BITS_SLACK = 8;

// Reading. The 64 bits from bit position pos of buf on, the first in the top
// bit: the word of the 8 bytes from pos / 8 on, shifted by pos % 8, so that
// at least PEEK_BITS of them are the bits from pos on (the rest are 0).
inline constexpr unsigned PEEK_BITS = 64 - 7;

inline uint64_t peek64(const uint8_t* buf, uint64_t pos)
{
    return load_be64(buf + (pos >> 3)) << (pos & 7);
}

// The n bits (1 <= n <= PEEK_BITS) from pos on, as a number.
inline uint32_t bits_at(const uint8_t* buf, uint64_t pos, unsigned n)
{
    return static_cast<uint32_t>(peek64(buf, pos) >> (64 - n));
}

// Writing. The accumulator holds the unfinished bits in its top n, zeros
// after them; a store puts the whole word at p and moves p past the bytes
// it finished, so that a byte is rewritten until it is complete and n is
// below 8 between steps. Between two stores at most PUT_BITS may be added:
// 7 unfinished bits and PUT_BITS more stay below 64, so the shift that
// drops the finished bytes after the store is below 64 too.
inline constexpr unsigned PUT_BITS = 64 - 1 - 7;

struct bit_writer {
    uint8_t* p;   // the byte that holds the first unfinished bit
    uint64_t acc; // the top n bits are the unfinished bits; the rest is 0
    unsigned n;   // 0..7 between steps
};

// The store of a step, on the writer's state held in locals (where it stays
// in registers).
inline void store_bits(uint8_t*& p, uint64_t& acc, unsigned& n)
{
    store_be64(p, acc);
    p += n >> 3;
    acc <<= n & ~7u;
    n &= 7;
}

// Adds len (<= PUT_BITS) bits, given left-aligned in bits with zeros after
// them, and stores.
inline void put_bits(bit_writer& w, uint64_t bits, unsigned len)
{
    w.acc |= bits >> w.n;
    w.n += len;
    store_bits(w.p, w.acc, w.n);
}

// The bytes w has written since base, the unfinished one included.
inline size_t bytes_written(const bit_writer& w, const uint8_t* base)
{
    return static_cast<size_t>(w.p - base) + (w.n != 0 ? 1 : 0);
}

} // namespace kelb
