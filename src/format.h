// The layout of a compressed file, written down once: every reader and
// writer of headers and trees (the stream functions of the coding core, the
// memory forms beside them, the streaming expander, the jobs and the C
// interface) takes its offsets, lengths and bounds from here.
//
//   offset 0      3 bytes  the magic "Kel"
//   3             1        the style byte
//   4             1        n, the stored name's length (1..MAX_FNAME_LEN)
//   5             n        the stored name, no terminating zero
//   5 + n         4        the original length, little-endian
//   9 + n         4        the tree size estimate, only when the style byte is 2
//   then                   the tree: 9 bits a node in pre-order (a leaf flag,
//                          then the value), completed with zero bits to a byte
//   then                   the data section: the codes, completed the same way
#pragma once

#include <cstddef>
#include <cstdint>

#include "result.h"

namespace kelb {

inline constexpr char MAGIC[3] = {'K', 'e', 'l'};
inline constexpr size_t MAGIC_LEN = sizeof MAGIC;
inline constexpr size_t STYLE_AT = 3;
inline constexpr size_t NAME_LEN_AT = 4;
inline constexpr size_t NAME_AT = 5;
inline constexpr size_t SIZE_LEN = 4;
// The original length is an unsigned 32-bit number: the longest input that
// can be stored.
inline constexpr uint64_t MAX_INPUT_LEN = 0xFFFFFFFFull;
// Whether a length is more than that. The length comes in 64 bits wide, so
// that a size_t of 32 bits, which never is, is compared without a test that
// is always false there.
constexpr bool beyond_max_input(uint64_t len)
{
    return len > MAX_INPUT_LEN;
}

// Only the style byte 2 adds the tree size field; every other value, valid
// or not, has the tree right behind the original length.
constexpr bool has_tree_size(int8_t style)
{
    return style == SAVED_SIZE;
}

// Where the original length lies, and the whole header's length, for a
// name of n bytes.
constexpr size_t size_at(size_t n)
{
    return NAME_AT + n;
}
constexpr size_t header_length(int8_t style, size_t n)
{
    return size_at(n) + SIZE_LEN + (has_tree_size(style) ? SIZE_LEN : 0);
}
inline constexpr size_t MAX_HEADER_LEN = header_length(SAVED_SIZE, MAX_FNAME_LEN);

// A node takes a leaf flag and an 8-bit value. A tree of at most 256 leaves
// with two children at every inner node has at most 511 nodes and at most
// 255 levels below its root: a damaged file can describe anything, so
// readers stop at these bounds before they pass them.
inline constexpr int NODE_BITS = 9;
inline constexpr int MAX_TREE_NODES = 511;
inline constexpr int MAX_TREE_DEPTH = 255;
inline constexpr size_t MAX_TREE_LEN = (MAX_TREE_NODES * NODE_BITS + 7) / 8;

// Header and tree together: the most a reader needs to see before the data.
inline constexpr size_t MAX_FRONT_LEN = MAX_HEADER_LEN + MAX_TREE_LEN;

// The data section's last byte is filled up with 0 bits after the last
// code, and every writer writes them so: any other bit there was not
// written. used is how many of the byte's bits, from the top, the codes
// took (0..7; 0 when they end on a byte boundary and nothing was filled).
constexpr bool fill_bits_clear(uint8_t last, unsigned used)
{
    return used == 0 || (last & (0xFFu >> used)) == 0;
}

// The bit stream reads and writes a file in blocks of this size. A power of
// two: its byte index wraps with a mask. A reader that keeps to whole
// blocks after a failed read (as the fast decoder does) uses it too.
inline constexpr int BIO_BUF_SIZE = 2048;
static_assert((BIO_BUF_SIZE & (BIO_BUF_SIZE - 1)) == 0, "the byte index wraps with a mask");

} // namespace kelb
