// The decoding kernel: lookup tables built by walking a code tree, and the
// loops that turn a bit range held in memory into bytes. The file-level
// engine (decode_fast.cpp) feeds them from large buffers, on one thread or
// on many.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "bintree.h"

namespace kelb {

// Bits of the primary lookup: 2^12 entries of 8 bytes (32 KiB) fit the L1
// data cache of the hosts measured; 11 and 13 bits, and 12 bits in 4-byte
// entries, measured slower. At most 12: an entry records the offsets of its
// codewords' starts in 12 bits.
inline constexpr int DECODE_TABLE_BITS = 12;
// Bits resolved per step of a code longer than the primary lookup.
inline constexpr int DECODE_SUB_BITS = 8;
// The most codewords one primary entry gives.
inline constexpr int DECODE_MAX_SYMS = 4;
// Bytes after the valid data that the kernel may load (never use): every
// peek reads one unaligned 64-bit word.
inline constexpr size_t DECODE_SLACK = 16;

// The tree flattened into child slots. A slot holds an inner node's index
// (>= 0), a leaf as -1 - value, or DECODE_NO_CHILD.
inline constexpr int32_t DECODE_NO_CHILD = INT32_MIN;

// How many codewords one primary entry may give: as many as fit (the fast
// form), or one, the plain form that the fast one is checked against.
enum class decode_table_form : uint8_t { multi_symbol, one_symbol };

struct decode_tables {
    std::vector<int32_t> kid;       // kid[2 * node + bit]; node 0 is the root
    std::vector<uint64_t> primary;  // 2^DECODE_TABLE_BITS entries
    std::vector<uint32_t> sub;      // 2^DECODE_SUB_BITS entries per long-code node
    uint32_t code_gcd = 1;          // gcd of all leaf depths
    int max_depth = 0;              // deepest leaf
    decode_table_form form = decode_table_form::multi_symbol;
};

// Bits from a codeword's start on that the table paths may read for it; a
// codeword that starts this far before the end of the data lies inside it.
inline uint64_t codeword_margin(const decode_tables& t)
{
    return static_cast<uint64_t>(t.max_depth) + 64;
}

// The same for a round of the fast loops: at most DECODE_MAX_SYMS table
// entries (each of at most DECODE_TABLE_BITS bits, so one 64-bit peek serves
// them all) or one long codeword, four times.
inline uint64_t round_margin(const decode_tables& t)
{
    return 4 * (static_cast<uint64_t>(t.max_depth) + 8) + 128;
}

// Builds the tables of a tree whose root has at least one child.
void decode_build(const tree_node* root, decode_tables& t,
                  decode_table_form form = decode_table_form::multi_symbol);

// How a kernel call ended.
enum : int {
    DECODE_STOPPED = 0,  // reached the stop position (at a codeword start)
    DECODE_OUT_FULL = 1, // produced as many bytes as it was allowed
    DECODE_MISSING = 2,  // the next codeword needs a bit at or after valid_bits
    DECODE_NO_PATH = 3,  // the next codeword leads to a missing child
};

// One run of the kernel over buf, whose first valid_bits bits are data and
// which is readable for DECODE_SLACK bytes beyond them. Decodes whole
// codewords from pos until pos >= stop (so pos ends on the first codeword
// start at or after stop), out reaches out_end, or a codeword cannot be
// decoded. pos and out always stand at a codeword boundary afterwards; on
// DECODE_MISSING and DECODE_NO_PATH, pos is the start of the bad codeword and
// bad_bit (when given) the position of the bit that is missing or leads
// nowhere.
int decode_run(const decode_tables& t, const uint8_t* buf, uint64_t valid_bits, uint64_t& pos,
               uint64_t stop, uint8_t*& out, uint8_t* out_end, uint64_t* bad_bit = nullptr);

// One of the runs of decode_run_lanes: from pos to stop, output from out up
// to out_end; status is what decode_run would have returned.
struct decode_lane {
    uint64_t pos = 0;
    uint64_t stop = 0;
    uint8_t* out = nullptr;
    uint8_t* out_end = nullptr;
    int status = DECODE_STOPPED;
};

// n runs of decode_run over the same buffer, up to four at a time,
// interleaved: their table lookups are independent, so each fills the time
// the others' lookups wait on the ones before them. A run that reaches its
// end leaves the others interleaved still. The chunked decoder hands a
// worker four chunks at once; the kernel benchmark's x4 case measures that.
void decode_run_lanes(const decode_tables& t, const uint8_t* buf, uint64_t valid_bits,
                      decode_lane* lanes, int n);

// As decode_run, one codeword at a time, marking the start of every codeword
// that begins before mark_end in marks (bit pos - mark_base of the bitmap).
int decode_run_marking(const decode_tables& t, const uint8_t* buf, uint64_t valid_bits,
                       uint64_t& pos, uint64_t stop, uint8_t*& out, uint8_t* out_end,
                       uint64_t* marks, uint64_t mark_base, uint64_t mark_end);

// Decodes one codeword at a time from pos until it stands on a codeword start
// that marks records (positions in [mark_base, mark_end)); returns
// DECODE_STOPPED there, or when pos passes mark_end without meeting one
// (then pos >= mark_end), or an error of decode_run.
int decode_run_until_mark(const decode_tables& t, const uint8_t* buf, uint64_t valid_bits,
                          uint64_t& pos, uint8_t*& out, uint8_t* out_end, const uint64_t* marks,
                          uint64_t mark_base, uint64_t mark_end, bool& met);

} // namespace kelb
