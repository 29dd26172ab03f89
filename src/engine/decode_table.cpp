// The decoding kernel: a primary table indexed by the next DECODE_TABLE_BITS
// bits, whose entries give up to DECODE_MAX_SYMS whole codewords, sub-tables
// of DECODE_SUB_BITS bits for longer codes, and an exact walk down the
// flattened tree for the last bits of the data and for codes that lead
// nowhere. The tree is not canonical, so every table is filled by walking it.
#include "engine/decode_table.h"

#include "engine/bits.h"
#include "platform/endian.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <numeric>
#include <type_traits>
#include <utility>

namespace kelb {
namespace {

constexpr int T = DECODE_TABLE_BITS;
constexpr uint32_t PRIMARY_WALK = 0xFFFFFFFFu; // special entry: walk the tree

// Primary entry: bits consumed in bits 0-7 (so that a shift by the entry
// itself, whose count the machine takes modulo 64, consumes them without an
// extraction on the critical path), number of symbols in 8-15 (a whole
// byte, which the machine extracts in one step; 0 marks a code longer than
// T bits), symbols in 16-47 (first in the lowest byte; for a long code the
// sub-table index or PRIMARY_WALK), bits of the first symbol in 48-51, and
// in 52-63 the offsets at which the entry's codewords start, as a bit set,
// so that a run recording codeword starts takes whole entries too.
static_assert(T <= 12, "an entry holds its codewords' start offsets in 12 bits");
inline uint32_t e_bits(uint64_t e) { return static_cast<uint32_t>(e) & 0xFF; }
inline uint32_t e_count(uint64_t e) { return static_cast<uint32_t>(e >> 8) & 0xFF; }
inline uint32_t e_syms(uint64_t e) { return static_cast<uint32_t>(e >> 16); }
inline uint32_t e_first_bits(uint64_t e) { return static_cast<uint32_t>(e >> 48) & 0xF; }
inline uint64_t e_starts(uint64_t e) { return e >> 52; }

// Sub-table entry: kind in bits 0-1; a leaf has its value in 8-15 and its
// bits in 16-19; a deeper node has its sub-table index in 8-31.
enum : uint32_t { SUB_LEAF = 0, SUB_DEEPER = 1, SUB_NO_PATH = 2 };

// A round's entries take at most T bits each, and one peek serves them all.
static_assert(DECODE_MAX_SYMS * T <= PEEK_BITS, "one peek holds the bits of a round's entries");
static_assert(DECODE_SUB_BITS <= PEEK_BITS, "one peek holds a sub-table's index");
static_assert(DECODE_SLACK >= BITS_SLACK, "a peek near the end stays inside the slack");

inline uint8_t leaf_value(int32_t c) { return static_cast<uint8_t>(-1 - c); }

int walk_exact(const decode_tables& t, const uint8_t* buf, uint64_t valid_bits, uint64_t& pos,
               uint8_t*& out, uint64_t* bad_bit)
{
    const int32_t* kid = t.kid.data();
    int32_t node = 0;
    uint64_t p = pos;
    for (;;) {
        if (p >= valid_bits) {
            if (bad_bit)
                *bad_bit = p;
            return DECODE_MISSING;
        }
        unsigned bit = (buf[p >> 3] >> (7 - (p & 7))) & 1u;
        int32_t c = kid[2 * node + bit];
        if (c == DECODE_NO_CHILD) {
            if (bad_bit)
                *bad_bit = p;
            return DECODE_NO_PATH;
        }
        ++p;
        if (c < 0) {
            *out++ = leaf_value(c);
            pos = p;
            return DECODE_STOPPED;
        }
        node = c;
    }
}

// One codeword at pos, through the tables where the data surely holds it.
inline int one_codeword(const decode_tables& t, const uint8_t* buf, uint64_t valid_bits,
                        uint64_t& pos, uint8_t*& out, uint64_t* bad_bit)
{
    if (valid_bits >= codeword_margin(t) && pos <= valid_bits - codeword_margin(t)) {
        uint64_t e = t.primary[peek64(buf, pos) >> (64 - T)];
        if (e_count(e) != 0) {
            *out++ = static_cast<uint8_t>(e_syms(e));
            pos += e_first_bits(e);
            return DECODE_STOPPED;
        }
        uint32_t idx = e_syms(e);
        if (idx != PRIMARY_WALK) {
            uint64_t p = pos + T;
            const uint32_t* sub = t.sub.data();
            for (;;) {
                uint32_t se = sub[(static_cast<size_t>(idx) << DECODE_SUB_BITS) |
                                  (peek64(buf, p) >> (64 - DECODE_SUB_BITS))];
                uint32_t kind = se & 3u;
                if (kind == SUB_LEAF) {
                    *out++ = static_cast<uint8_t>(se >> 8);
                    pos = p + ((se >> 16) & 0xF);
                    return DECODE_STOPPED;
                }
                if (kind != SUB_DEEPER)
                    break; // leads nowhere: the walk finds the exact bit
                idx = se >> 8;
                p += DECODE_SUB_BITS;
            }
        }
    }
    return walk_exact(t, buf, valid_bits, pos, out, bad_bit);
}

// Calls found(prefix, depth, child) for every child within `levels` levels
// below start that is a leaf, or an inner node exactly `levels` below it:
// prefix holds the depth bits of the path from start. Missing children are
// passed over. Filling a table by the ranges its codes cover visits each
// node once instead of walking the tree anew for every entry.
template <typename Found>
void walk_levels(const std::vector<int32_t>& kid, int32_t start, int levels, Found found)
{
    struct level_node {
        int32_t node;
        int depth;
        uint32_t prefix;
    };
    // Each node taken pushes at most its two children, one level deeper.
    level_node stack[2 * DECODE_TABLE_BITS + 2];
    static_assert(DECODE_SUB_BITS <= DECODE_TABLE_BITS, "the stack holds either walk");
    int top = 0;
    stack[top++] = {start, 0, 0};
    while (top > 0) {
        const level_node n = stack[--top];
        for (uint32_t bit = 0; bit < 2; ++bit) {
            const int32_t c = kid[2 * static_cast<size_t>(n.node) + bit];
            const int depth = n.depth + 1;
            const uint32_t prefix = n.prefix << 1 | bit;
            if (c == DECODE_NO_CHILD)
                continue;
            if (c >= 0 && depth < levels)
                stack[top++] = {c, depth, prefix};
            else
                found(prefix, depth, c);
        }
    }
}

} // namespace

void decode_build(const tree_node* root, decode_tables& t, decode_table_form form)
{
    t.form = form;
    const uint32_t max_syms = form == decode_table_form::one_symbol ? 1 : DECODE_MAX_SYMS;
    t.kid.clear();
    t.sub.clear();
    t.code_gcd = 0;
    t.max_depth = 0;

    // Flatten without recursion: a hand-made tree may be deeper than any
    // stack should be asked to go.
    struct pending {
        const tree_node* node;
        int32_t index;
        int depth;
    };
    std::vector<pending> todo;
    int32_t inner_count = 1;
    t.kid.assign(2, DECODE_NO_CHILD);
    todo.push_back({root, 0, 0});
    while (!todo.empty()) {
        auto [node, self, depth] = todo.back();
        todo.pop_back();
        for (int bit = 0; bit < 2; ++bit) {
            const tree_node* child = bit == 0 ? node_left(node) : node_right(node);
            if (node_is_null(child))
                continue;
            if (node_is_leaf(child)) {
                t.kid[2 * self + bit] = -1 - static_cast<int32_t>(node_value(child));
                uint32_t d = static_cast<uint32_t>(depth + 1);
                t.code_gcd = std::gcd(t.code_gcd, d);
                if (depth + 1 > t.max_depth)
                    t.max_depth = depth + 1;
            } else {
                int32_t index = inner_count++;
                t.kid.push_back(DECODE_NO_CHILD);
                t.kid.push_back(DECODE_NO_CHILD);
                t.kid[2 * self + bit] = index;
                todo.push_back({child, index, depth + 1});
            }
        }
    }
    if (t.code_gcd == 0)
        t.code_gcd = 1;
    if (t.max_depth < T)
        t.max_depth = T; // table peeks read T bits whatever the codes

    // Sub-tables for the nodes that long codes pass through, made on demand
    // and filled from a work list.
    std::vector<int32_t> sub_of(static_cast<size_t>(inner_count), -1);
    std::vector<int32_t> work;
    auto sub_index = [&](int32_t node) {
        if (sub_of[node] < 0) {
            sub_of[node] = static_cast<int32_t>(t.sub.size() >> DECODE_SUB_BITS);
            t.sub.resize(t.sub.size() + (size_t{1} << DECODE_SUB_BITS), SUB_NO_PATH);
            work.push_back(node);
        }
        return static_cast<uint32_t>(sub_of[node]);
    };

    // The one-codeword entries first, a range of 2^(T - d) entries for each
    // code of d <= T bits, found by walking the tree's top T levels; a path
    // that leads nowhere keeps the walk entry every slot starts with.
    t.primary.assign(size_t{1} << T, static_cast<uint64_t>(PRIMARY_WALK) << 16);
    walk_levels(t.kid, 0, T, [&](uint32_t prefix, int depth, int32_t c) {
        if (c >= 0) {
            t.primary[prefix] = static_cast<uint64_t>(sub_index(c)) << 16;
            return;
        }
        const uint64_t e = static_cast<uint64_t>(depth) | (uint64_t{1} << 8) |
                           (static_cast<uint64_t>(leaf_value(c)) << 16) |
                           (static_cast<uint64_t>(depth) << 48) | (uint64_t{1} << 52);
        std::fill_n(t.primary.begin() + (prefix << (T - depth)), size_t{1} << (T - depth), e);
    });
    static_assert(T <= 15, "an entry's first-codeword bits field holds 4 bits");

    // Then the codewords that follow the first one inside the same T bits:
    // the bits after a codeword index the one-codeword entries again, and a
    // codeword found there belongs to the entry when it ends within T bits.
    // Rewriting keeps an entry's first codeword, its bits and its count of at
    // least one, all that is read of it, so the order of the rewrites does
    // not matter.
    if (max_syms > 1) {
        constexpr uint32_t mask = (1u << T) - 1;
        for (uint32_t v = 0; v <= mask; ++v) {
            uint64_t e = t.primary[v];
            if (e_count(e) == 0)
                continue;
            uint32_t used = e_bits(e);
            uint32_t count = 1;
            uint64_t syms = e_syms(e) & 0xFF;
            uint64_t starts = 1;
            while (count < max_syms && used < static_cast<uint32_t>(T)) {
                const uint64_t next = t.primary[(v << used) & mask];
                if (e_count(next) == 0 || e_first_bits(next) > T - used)
                    break;
                syms |= (e_syms(next) & 0xFF) << (8 * count);
                starts |= uint64_t{1} << used;
                used += e_first_bits(next);
                ++count;
            }
            t.primary[v] = static_cast<uint64_t>(used) | (static_cast<uint64_t>(count) << 8) |
                           (syms << 16) | (e & (uint64_t{0xF} << 48)) | (starts << 52);
        }
    }

    // Each sub-table the same way, over DECODE_SUB_BITS levels below its
    // node; sub_index may grow the vector, so it is indexed afresh each time.
    while (!work.empty()) {
        const int32_t start = work.back();
        work.pop_back();
        const size_t base = static_cast<size_t>(sub_of[start]) << DECODE_SUB_BITS;
        walk_levels(t.kid, start, DECODE_SUB_BITS, [&](uint32_t prefix, int depth, int32_t c) {
            if (c >= 0) {
                const uint32_t deeper = SUB_DEEPER | (sub_index(c) << 8);
                t.sub[base | prefix] = deeper;
                return;
            }
            const uint32_t e = SUB_LEAF | (static_cast<uint32_t>(leaf_value(c)) << 8) |
                               (static_cast<uint32_t>(depth) << 16);
            const size_t from = base | (static_cast<size_t>(prefix) << (DECODE_SUB_BITS - depth));
            std::fill_n(t.sub.begin() + from, size_t{1} << (DECODE_SUB_BITS - depth), e);
        });
    }
}

namespace {

// f(lane) for lane = 0 .. N - 1, each a compile-time constant: no lane's
// state is ever indexed at run time, so all of it can stay in registers.
template <int N, class F>
[[gnu::always_inline]] inline void each_lane(F&& f)
{
    [&]<int... K>(std::integer_sequence<int, K...>) {
        (f(std::integral_constant<int, K>{}), ...);
    }(std::make_integer_sequence<int, N>{});
}

// Whether f(lane) is true for some lane, as each_lane; f is not called for
// the lanes after the first one.
template <int N, class F>
[[gnu::always_inline]] inline bool some_lane(F&& f)
{
    return [&]<int... K>(std::integer_sequence<int, K...>) {
        return (f(std::integral_constant<int, K>{}) || ...);
    }(std::make_integer_sequence<int, N>{});
}

// The bytes of a round: each entry stores a whole 32-bit word.
constexpr ptrdiff_t ROUND_OUT = 4 * DECODE_MAX_SYMS;

inline uint64_t count_trailing_zeros(uint64_t v)
{
#if defined(__GNUC__)
    return static_cast<uint64_t>(__builtin_ctzll(v));
#else
    return static_cast<uint64_t>(std::countr_zero(v));
#endif
}

// One lane's place in the fast rounds. The word holds the bits from byte
// `in` on, first bit at the top, with its lowest bit set as a marker: every
// consumed bit shifts the marker up by one, so its position, which one
// instruction finds, is the count of bits consumed since byte `in`. The
// position is thus never kept nor added up entry by entry, and the reload
// of the word is the only step on the lane's chain that is not a lookup.
// Up to 7 bits stand before the marker moves at all, and a round's entries
// take at most 48 (a long code at its start is followed by a reload), so
// the marker stays in the word, and the 56 bits after the first 7 that
// come from the data cover all of a round's lookups.
struct lane_reg {
    const uint8_t* in;
    uint64_t word;
    uint8_t* out;
};

inline void lane_start(lane_reg& l, const uint8_t* buf, uint64_t pos, uint8_t* out)
{
    l.in = buf + (pos >> 3);
    // Only the marker: the first reload reads the word, at pos & 7.
    l.word = uint64_t{1} << (pos & 7);
    l.out = out;
}

inline uint64_t lane_pos(const lane_reg& l, const uint8_t* buf)
{
    return static_cast<uint64_t>(l.in - buf) * 8 + count_trailing_zeros(l.word);
}

[[gnu::always_inline]] inline void lane_reload(lane_reg& l)
{
    const uint64_t used = count_trailing_zeros(l.word);
    l.in += used >> 3;
    l.word = (load_be64(l.in) | 1) << (used & 7);
}

// One entry: its codewords stored whole (the unused bytes of the word are
// written over by the next entry), its bits consumed by a shift by the entry
// itself, whose low 6 bits are the bit count. An entry of a long code or of
// a path that leads nowhere has neither codewords nor bits: the lane stands
// still on it until the next round's first lookup finds it.
[[gnu::always_inline]] inline void lane_take(lane_reg& l, uint64_t e)
{
    l.word <<= (e & 63);
    // One register serves the whole entry: rotated, it has the codewords
    // at the bottom and their count at the top.
    const uint64_t r = std::rotr(e, 16);
    store_le32(l.out, static_cast<uint32_t>(r));
    l.out += r >> 56;
}

[[gnu::always_inline]] inline uint64_t lane_entry(const uint64_t* prim, const lane_reg& l)
{
    return prim[l.word >> (64 - T)];
}

// The byte offset of the lane's next entry in the primary table.
[[gnu::always_inline]] inline size_t lane_at(const lane_reg& l)
{
    return static_cast<size_t>(l.word >> (64 - T)) * sizeof(uint64_t);
}

// The entry at byte offset at, as lane_take. A lane's next store address
// depends on the count of the entry before it, and that dependence is what
// holds the lanes to about two thirds of their lookups' latency (measured:
// the same rounds with a fixed count, wrong bytes, ran a fifth faster on
// text and half again on binary). Where the entry's bytes lie in memory as
// in a little-endian word, the count (byte 1) and the codewords (bytes 2-5)
// are loaded apart, so that the count is added right after its load and the
// codewords are stored straight from theirs, with no rotate and shift on
// the way to the next address: a few percent faster.
[[gnu::always_inline]] inline void lane_take_at(const uint64_t* prim, lane_reg& l, size_t at)
{
    if constexpr (std::endian::native == std::endian::little) {
        const auto* bytes = reinterpret_cast<const uint8_t*>(prim) + at;
        uint64_t e;
        std::memcpy(&e, bytes, sizeof e);
        l.word <<= (e & 63);
        std::memcpy(l.out, bytes + 2, 4);
        l.out += bytes[1];
    } else {
        lane_take(l, prim[at / sizeof(uint64_t)]);
    }
}

// The count of the entry at byte offset at.
[[gnu::always_inline]] inline uint32_t count_at(const uint64_t* prim, size_t at)
{
    if constexpr (std::endian::native == std::endian::little)
        return reinterpret_cast<const uint8_t*>(prim)[at + 1];
    else
        return e_count(prim[at / sizeof(uint64_t)]);
}

// A code longer than T bits that one sub-table step resolves, at the start
// of a round (where the word holds at least 56 bits of data): its byte is
// stored, its bits consumed and the word reloaded, so that the round's
// other entries still find their bits. False when the code needs more (a
// deeper sub-table, or the walk): the lane then stands still on it.
[[gnu::always_inline]] inline bool lane_long(const uint32_t* sub, lane_reg& l, uint64_t e)
{
    const uint32_t idx = e_syms(e);
    if (idx == PRIMARY_WALK)
        return false;
    const uint32_t se = sub[(static_cast<size_t>(idx) << DECODE_SUB_BITS) |
                            ((l.word << T) >> (64 - DECODE_SUB_BITS))];
    if ((se & 3u) != SUB_LEAF)
        return false;
    *l.out++ = static_cast<uint8_t>(se >> 8);
    l.word <<= T + ((se >> 16) & 0xF);
    lane_reload(l);
    return true;
}

// The most bits one lane's round consumes: a long code of one sub-table
// step, then three entries.
constexpr uint64_t ROUND_BITS = T + DECODE_SUB_BITS + 3 * T;

// rounds rounds over the lanes l, or fewer when a round's first lookup in
// some lane finds a code that neither the primary table nor one sub-table
// step gives.
template <int N>
[[gnu::always_inline]] inline void run_rounds(const uint64_t* prim, const uint32_t* sub,
                                              lane_reg (&l)[N], uint64_t rounds)
{
    // Each lane's entry is taken as soon as it is loaded, so that few
    // registers at a time hold parts of entries.
    do {
        each_lane<N>([&](auto k) { lane_reload(l[k]); });
        const bool stall = some_lane<N>([&](auto k) {
            const size_t at = lane_at(l[k]);
            if (count_at(prim, at) == 0) [[unlikely]]
                return !lane_long(sub, l[k], prim[at / sizeof(uint64_t)]);
            lane_take_at(prim, l[k], at);
            return false;
        });
        if (stall) [[unlikely]]
            break;
        for (int step = 1; step < 4; ++step)
            each_lane<N>([&](auto k) { lane_take_at(prim, l[k], lane_at(l[k])); });
    } while (--rounds != 0);
}

// Whole rounds over N lanes at once, lane k from pos[k] and out[k], while
// every lane has the bits before until[k] and the output before out_end[k]
// for another round; their lookups are independent, so each fills the time
// the others wait on theirs. Stops early when a round's first lookup finds
// in some lane a code that the primary table does not give; returns those
// lanes, with pos and out of every lane where its last whole entry left it.
template <int N>
[[gnu::always_inline]] inline unsigned fast_rounds(const uint64_t* prim, const uint32_t* sub,
                                                   const uint8_t* buf,
                                                   uint64_t* pos, uint8_t** out,
                                                   const uint64_t* until, uint8_t* const* out_end)
{
    // Counting the rounds that surely fit down saves the comparisons of
    // every lane in every round.
    uint64_t rounds = UINT64_MAX;
    each_lane<N>([&](auto k) {
        const uint64_t r_bits = pos[k] < until[k] ? (until[k] - pos[k]) / ROUND_BITS : 0;
        const uint64_t r_out = static_cast<uint64_t>(out_end[k] - out[k]) / ROUND_OUT;
        rounds = std::min({rounds, r_bits, r_out});
    });
    if (rounds == 0)
        return 0;
    lane_reg l[N];
    each_lane<N>([&](auto k) { lane_start(l[k], buf, pos[k], out[k]); });
    run_rounds<N>(prim, sub, l, rounds);
    unsigned stalled = 0;
    each_lane<N>([&](auto k) {
        pos[k] = lane_pos(l[k], buf);
        out[k] = l[k].out;
        if (e_count(lane_entry(prim, l[k])) == 0)
            stalled |= 1u << k;
    });
    return stalled;
}

inline bool room_for_round(uint64_t pos, uint64_t until, const uint8_t* out, const uint8_t* out_end)
{
    return pos < until && until - pos >= ROUND_BITS && out_end - out >= ROUND_OUT;
}

// The first bit that the fast rounds of a run to stop must not reach: they
// keep out of the data's last margin bits, so that no lookup and no long
// code read past the data, and stop on or before stop itself, from where
// single codewords find the exact first codeword start at or after it.
inline uint64_t fast_until(const decode_tables& t, uint64_t valid_bits, uint64_t stop)
{
    const uint64_t margin = round_margin(t);
    const uint64_t fast_end = valid_bits > margin ? valid_bits - margin : 0;
    return std::min(fast_end, stop);
}

// A single run keeps its position and adds each entry's bits to it: with
// registers to spare, that sum runs beside the lookups, and the reload
// from the position is three steps shorter on the run's chain than one
// from the marker (measured: the marker made a single run a tenth slower).
int run_one(const decode_tables& t, const uint8_t* buf, uint64_t valid_bits, uint64_t& pos_ref,
            uint64_t stop, uint8_t*& out_ref, uint8_t* out_end, uint64_t* bad_bit)
{
    // Working on copies keeps the position and the output pointer out of
    // memory that every byte stored might alias.
    uint64_t pos = pos_ref;
    uint8_t* out = out_ref;
    const uint64_t* prim = t.primary.data();
    // A round takes at most four entries of at most T bits, so one 64-bit
    // peek serves them all, or one long codeword through one_codeword.
    const uint64_t until = fast_until(t, valid_bits, stop);
    int r;
    for (;;) {
        while (room_for_round(pos, until, out, out_end)) {
            uint64_t bb = peek64(buf, pos);
            for (int step = 0; step < 4; ++step) {
                const uint64_t e = prim[bb >> (64 - T)];
                if (e_count(e) == 0) [[unlikely]] {
                    r = one_codeword(t, buf, valid_bits, pos, out, bad_bit);
                    if (r != DECODE_STOPPED)
                        goto done;
                    break;
                }
                store_le32(out, e_syms(e));
                out += e_count(e);
                pos += e_bits(e);
                bb <<= (e & 63);
            }
        }
        if (pos >= stop) {
            r = DECODE_STOPPED;
            break;
        }
        if (out >= out_end) {
            r = DECODE_OUT_FULL;
            break;
        }
        r = one_codeword(t, buf, valid_bits, pos, out, bad_bit);
        if (r != DECODE_STOPPED)
            break;
    }
done:
    pos_ref = pos;
    out_ref = out;
    return r;
}

// N runs of decode_run over the same buffer at once, lanes[k] the k-th.
// Returns when some lane is too near its end for another round, or met a
// codeword that cannot be decoded, with the positions and outputs of all
// stored: the set bits of the result are those lanes, which the single run
// finishes (and which report a bad codeword as decode_run does).
template <int N>
[[gnu::noinline]] unsigned run_lanes(const decode_tables& t, const uint8_t* buf,
                                                 uint64_t valid_bits, decode_lane* const* lanes)
{
    const uint64_t* prim = t.primary.data();
    const uint32_t* sub = t.sub.data();
    uint64_t pos[N], until[N];
    uint8_t* out[N];
    uint8_t* out_end[N];
    each_lane<N>([&](auto k) {
        pos[k] = lanes[k]->pos;
        out[k] = lanes[k]->out;
        out_end[k] = lanes[k]->out_end;
        until[k] = fast_until(t, valid_bits, lanes[k]->stop);
    });
    unsigned done = 0;
    while (done == 0) {
        const unsigned stalled = fast_rounds<N>(prim, sub, buf, pos, out, until, out_end);
        // The long codes one at a time; a codeword that cannot be decoded
        // ends that lane's part here.
        each_lane<N>([&](auto k) {
            if ((stalled >> k) & 1u)
                if (one_codeword(t, buf, valid_bits, pos[k], out[k], nullptr) != DECODE_STOPPED)
                    done |= 1u << k;
        });
        each_lane<N>([&](auto k) {
            if (!room_for_round(pos[k], until[k], out[k], out_end[k]))
                done |= 1u << k;
        });
    }
    each_lane<N>([&](auto k) {
        lanes[k]->pos = pos[k];
        lanes[k]->out = out[k];
    });
    return done;
}

} // namespace

int decode_run(const decode_tables& t, const uint8_t* buf, uint64_t valid_bits, uint64_t& pos,
               uint64_t stop, uint8_t*& out, uint8_t* out_end, uint64_t* bad_bit)
{
    return run_one(t, buf, valid_bits, pos, stop, out, out_end, bad_bit);
}

void decode_run_lanes(const decode_tables& t, const uint8_t* buf, uint64_t valid_bits,
                      decode_lane* lanes, int n)
{
    for (int first = 0; first < n; first += 4) {
        decode_lane* live[4];
        int m = 0;
        for (int i = first; i < n && i < first + 4; ++i)
            live[m++] = &lanes[i];
        while (m > 0) {
            // The lanes near their ends finish on their own; the others go
            // on interleaved.
            unsigned done = m == 4 ? run_lanes<4>(t, buf, valid_bits, live)
                          : m == 3 ? run_lanes<3>(t, buf, valid_bits, live)
                          : m == 2 ? run_lanes<2>(t, buf, valid_bits, live)
                                   : 1u;
            int kept = 0;
            for (int i = 0; i < m; ++i) {
                decode_lane& l = *live[i];
                if ((done >> i) & 1u)
                    l.status = decode_run(t, buf, valid_bits, l.pos, l.stop, l.out, l.out_end);
                else
                    live[kept++] = &l;
            }
            m = kept;
        }
    }
}

int decode_run_marking(const decode_tables& t, const uint8_t* buf, uint64_t valid_bits,
                       uint64_t& pos, uint64_t stop, uint8_t*& out, uint8_t* out_end,
                       uint64_t* marks, uint64_t mark_base, uint64_t mark_end)
{
    // Whole primary entries, their codeword starts marked at once, while
    // every codeword of an entry surely starts before stop and mark_end and
    // lies inside the data; single codewords elsewhere.
    const uint64_t* prim = t.primary.data();
    const uint64_t margin = codeword_margin(t);
    const uint64_t fast_end = valid_bits > margin ? valid_bits - margin : 0;
    const uint64_t before = stop < mark_end ? stop : mark_end;
    const uint64_t fast_until = std::min(before > T ? before - T : 0, fast_end);
    while (pos < mark_end) {
        while (pos < fast_until && out_end - out >= DECODE_MAX_SYMS) {
            const uint64_t e = prim[peek64(buf, pos) >> (64 - T)];
            if (e_count(e) == 0)
                break;
            const uint64_t rel = pos - mark_base;
            const uint64_t starts = e_starts(e);
            marks[rel >> 6] |= starts << (rel & 63);
            // Starts past the word's end: that word lies before mark_end.
            const uint64_t spill = (rel & 63) != 0 ? starts >> (64 - (rel & 63)) : 0;
            if (spill != 0)
                marks[(rel >> 6) + 1] |= spill;
            store_le32(out, e_syms(e));
            out += e_count(e);
            pos += e_bits(e);
        }
        if (pos >= mark_end)
            break;
        if (pos >= stop)
            return DECODE_STOPPED;
        if (out >= out_end)
            return DECODE_OUT_FULL;
        uint64_t rel = pos - mark_base;
        marks[rel >> 6] |= uint64_t{1} << (rel & 63);
        int r = one_codeword(t, buf, valid_bits, pos, out, nullptr);
        if (r != DECODE_STOPPED)
            return r;
    }
    return decode_run(t, buf, valid_bits, pos, stop, out, out_end);
}

int decode_run_until_mark(const decode_tables& t, const uint8_t* buf, uint64_t valid_bits,
                          uint64_t& pos, uint8_t*& out, uint8_t* out_end, const uint64_t* marks,
                          uint64_t mark_base, uint64_t mark_end, bool& met)
{
    met = false;
    for (;;) {
        if (pos >= mark_end)
            return DECODE_STOPPED;
        if (pos >= mark_base) {
            uint64_t rel = pos - mark_base;
            if ((marks[rel >> 6] >> (rel & 63)) & 1u) {
                met = true;
                return DECODE_STOPPED;
            }
        }
        if (out >= out_end)
            return DECODE_OUT_FULL;
        int r = one_codeword(t, buf, valid_bits, pos, out, nullptr);
        if (r != DECODE_STOPPED)
            return r;
    }
}

} // namespace kelb
