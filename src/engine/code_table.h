// The code of every byte value, derived once from a code tree: what the fast
// encoder looks up instead of walking the tree for every byte.
#pragma once

#include <array>
#include <cstdint>
#include <memory>

#include "bintree.h"
#include "code_tree.h"
#include "engine/bits.h"

namespace kelb {

// The codes one step of the bit writer takes: one code of up to
// FAST_CODE_BITS, two of up to PAIR_CODE_BITS or four of up to
// QUAD_CODE_BITS; a longer code goes in pieces.
inline constexpr int FAST_CODE_BITS = 56;
inline constexpr int PAIR_CODE_BITS = 28;
inline constexpr int QUAD_CODE_BITS = 14;
static_assert(FAST_CODE_BITS <= PUT_BITS && 2 * PAIR_CODE_BITS <= PUT_BITS && 4 * QUAD_CODE_BITS <= PUT_BITS,
              "a step's codes fit the bit writer's budget");
inline constexpr uint8_t PAIR_NONE = 0x80;
static_assert(PAIR_NONE > 2 * PAIR_CODE_BITS, "the mark is no pair's length");

struct code_table {
    // Length of each byte value's code in bits; 0 when the byte has no leaf
    // (it cannot be encoded).
    std::array<uint16_t, 256> len{};
    // The first 64 bits of the code, left-aligned (the whole code when it
    // is at most 64 bits), with 0 bits after it.
    std::array<uint64_t, 256> left{};
    // len when it is at most FAST_CODE_BITS, else 0: the code is put in one
    // step.
    std::array<uint8_t, 256> step_len{};
    // len when it is at most PAIR_CODE_BITS, else PAIR_NONE: two such codes
    // share one step.
    std::array<uint8_t, 256> pair_len{};
    // len when it is at most QUAD_CODE_BITS, else PAIR_NONE: four such codes
    // share one step.
    std::array<uint8_t, 256> quad_len{};
    // Every code left-aligned over four words, first bit at the top of
    // word 0; a tree of 256 leaves is at most 255 levels deep.
    std::array<std::array<uint64_t, 4>, 256> words{};
    // The longest code of any byte that has one.
    int max_len = 0;
    // The codes of byte pairs, for large inputs (build_pair_codes): entry
    // a | b << 8 holds the code of a followed by that of b, left-aligned,
    // and 0 when the two take more than PAIR_CODE_BITS bits or one has no
    // code. One load then gives two codes. The narrow table holds the top
    // 24 bits of the pair and is used when every pair fits in them: half
    // the size keeps more of it in the nearest caches, which matters where
    // all 65536 pairs occur.
    std::unique_ptr<uint64_t[]> pairs_wide;
    std::unique_ptr<uint32_t[]> pairs_narrow;
    // The pair's total length at the same index, or PAIR_NONE. Kept apart
    // from the codes, a byte load takes the length where taking it out of
    // the entry and clearing it there cost two operations a pair, in a
    // loop bound by its arithmetic: it is a tenth faster.
    std::unique_ptr<uint8_t[]> pair_bits;
};

// Codes of this length or less pair into the narrow table: 2 * 12 <= 24.
inline constexpr int NARROW_CODE_BITS = 12;

// Fills table from tree. The codes are exactly those the tree walk writes:
// the path from the root to the byte's leaf, 0 for a left edge; the single
// bit 0 when the root is the only leaf. A byte whose path would need more
// than 256 bits gets no code, as the tree walk refuses it too.
void build_code_table(const tree_node* tree, code_table& table);

// Fills one of the pair tables of table (a filled table). False when its
// memory cannot be had: the encoder then takes one byte at a time.
bool build_pair_codes(code_table& table);

// Number of bits that the bytes counted in counts take, or UINT64_MAX when a
// byte that occurs has no code.
uint64_t coded_bits(const code_table& table, const byte_counts& counts);

} // namespace kelb
