// The decoding kernel: a primary table indexed by the next DECODE_TABLE_BITS
// bits, whose entries give up to DECODE_MAX_SYMS whole codewords, sub-tables
// of DECODE_SUB_BITS bits for longer codes, and an exact walk down the
// flattened tree for the last bits of the data and for codes that lead
// nowhere. The tree is not canonical, so every table is filled by walking it.
#include "engine/decode_table.h"

#include "engine/bits.h"
#include "platform/endian.h"

#include <algorithm>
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

[[gnu::always_inline]] inline int run_loop(const decode_tables& t, const uint8_t* buf,
                                           uint64_t valid_bits, uint64_t& pos, uint64_t stop,
                                           uint8_t*& out, uint8_t* out_end, uint64_t* bad_bit);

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

int decode_run(const decode_tables& t, const uint8_t* buf, uint64_t valid_bits,
               uint64_t& pos_ref, uint64_t stop, uint8_t*& out_ref, uint8_t* out_end,
               uint64_t* bad_bit)
{
    // Working on copies keeps the position and the output pointer in
    // registers: through the references, every byte stored might alias them.
    uint64_t pos = pos_ref;
    uint8_t* out = out_ref;
    int r = run_loop(t, buf, valid_bits, pos, stop, out, out_end, bad_bit);
    pos_ref = pos;
    out_ref = out;
    return r;
}

namespace {

int run_loop(const decode_tables& t, const uint8_t* buf, uint64_t valid_bits, uint64_t& pos,
             uint64_t stop, uint8_t*& out, uint8_t* out_end, uint64_t* bad_bit)
{
    const uint64_t* prim = t.primary.data();
    // The margin keeps a whole round inside the data.
    const uint64_t margin = round_margin(t);
    const uint64_t fast_end = valid_bits > margin ? valid_bits - margin : 0;
    // Stopping short of stop lets the single steps find the exact first
    // codeword start at or after it.
    const uint64_t fast_stop = stop > 64 ? stop - 64 : 0;
    const uint64_t fast_until = fast_end < fast_stop ? fast_end : fast_stop;
    constexpr ptrdiff_t ROUND_OUT = 4 * DECODE_MAX_SYMS;

    for (;;) {
        while (pos < fast_until && out_end - out >= ROUND_OUT) {
            uint64_t bb = peek64(buf, pos);
#define KELB_DECODE_STEP()                                                   \
    {                                                                        \
        uint64_t e = prim[bb >> (64 - T)];                                   \
        uint32_t n = e_count(e);                                             \
        if (n == 0) {                                                        \
            int r = one_codeword(t, buf, valid_bits, pos, out, bad_bit);     \
            if (r != DECODE_STOPPED)                                         \
                return r;                                                    \
            continue;                                                        \
        }                                                                    \
        uint32_t s = e_syms(e);                                              \
        store_le32(out, s);                                                  \
        out += n;                                                            \
        pos += e_bits(e);                                                    \
        bb <<= (e & 63);                                                     \
    }
            KELB_DECODE_STEP()
            KELB_DECODE_STEP()
            KELB_DECODE_STEP()
            KELB_DECODE_STEP()
#undef KELB_DECODE_STEP
        }
        if (pos >= stop)
            return DECODE_STOPPED;
        if (out >= out_end)
            return DECODE_OUT_FULL;
        int r = one_codeword(t, buf, valid_bits, pos, out, bad_bit);
        if (r != DECODE_STOPPED)
            return r;
    }
}

} // namespace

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

// The first lane for which f(lane) is true, as each_lane; f is not called
// for the lanes after it.
template <int N, class F>
[[gnu::always_inline]] inline bool first_lane(F&& f)
{
    return [&]<int... K>(std::integer_sequence<int, K...>) {
        return (f(std::integral_constant<int, K>{}) || ...);
    }(std::make_integer_sequence<int, N>{});
}

// N runs of decode_run over the same buffer at once, lanes[k] the k-th.
// Their table lookups are independent, so interleaving them fills the time
// each lookup waits on the one before it. Returns when some lane is too
// near its end for another round, or met a codeword that cannot be decoded
// there, with the positions and outputs of all stored: the set bits of the
// result are those lanes, which the single run finishes (and which report
// a bad codeword as decode_run does).
template <int N>
[[gnu::noinline]] unsigned run_lanes(const decode_tables& t, const uint8_t* buf,
                                     uint64_t valid_bits, decode_lane* const* lanes)
{
    const uint64_t* prim = t.primary.data();
    const uint64_t margin = round_margin(t);
    const uint64_t fast_end = valid_bits > margin ? valid_bits - margin : 0;
    constexpr ptrdiff_t ROUND_OUT = 4 * DECODE_MAX_SYMS;
    constexpr uint64_t ROUND_BITS = 4 * T;
    uint64_t until[N];
    uint64_t p[N];
    uint8_t* o[N];
    uint8_t* o_end[N];
    each_lane<N>([&](auto k) {
        const uint64_t s = lanes[k]->stop > 64 ? lanes[k]->stop - 64 : 0;
        until[k] = s < fast_end ? s : fast_end;
        p[k] = lanes[k]->pos;
        o[k] = lanes[k]->out;
        o_end[k] = lanes[k]->out_end;
    });

    unsigned done = 0;
    for (;;) {
        // Rounds that surely fit in every lane's bits and output: a plain
        // round takes at most 4 * T bits and ROUND_OUT bytes. Counting them
        // down saves the comparisons of every lane in every round.
        uint64_t rounds = UINT64_MAX;
        auto rounds_of = [&](auto k) {
            const uint64_t r_bits = p[k] < until[k] ? (until[k] - p[k]) / ROUND_BITS : 0;
            const uint64_t r_out = static_cast<uint64_t>(o_end[k] - o[k]) / ROUND_OUT;
            return r_bits < r_out ? r_bits : r_out;
        };
        each_lane<N>([&](auto k) {
            const uint64_t r = rounds_of(k);
            rounds = r < rounds ? r : rounds;
        });
        if (rounds == 0) {
            each_lane<N>([&](auto k) {
                if (rounds_of(k) == 0)
                    done |= 1u << k;
            });
            break;
        }
        do {
            uint64_t bb[N];
            each_lane<N>([&](auto k) { bb[k] = peek64(buf, p[k]); });
            for (int step = 0; step < 4; ++step) {
                uint64_t e[N];
                each_lane<N>([&](auto k) { e[k] = prim[bb[k] >> (64 - T)]; });
                // A long code in some lane: take it on its own and count the
                // rounds afresh. A codeword that cannot be decoded ends that
                // lane's part here.
                if (first_lane<N>([&](auto k) { return e_count(e[k]) == 0; })) {
                    first_lane<N>([&](auto k) {
                        if (e_count(e[k]) != 0)
                            return false;
                        if (one_codeword(t, buf, valid_bits, p[k], o[k], nullptr) != DECODE_STOPPED)
                            done |= 1u << k;
                        return true;
                    });
                    if (done != 0)
                        goto out;
                    goto recount;
                }
                each_lane<N>([&](auto k) { store_le32(o[k], e_syms(e[k])); });
                each_lane<N>([&](auto k) { o[k] += e_count(e[k]); });
                each_lane<N>([&](auto k) { p[k] += e_bits(e[k]); });
                each_lane<N>([&](auto k) { bb[k] <<= (e[k] & 63); });
            }
        } while (--rounds != 0);
    recount:;
    }
out:
    each_lane<N>([&](auto k) {
        lanes[k]->pos = p[k];
        lanes[k]->out = o[k];
    });
    return done;
}

} // namespace

void decode_run_lanes(const decode_tables& t, const uint8_t* buf, uint64_t valid_bits,
                      decode_lane* lanes, int n)
{
    for (int first = 0; first < n; first += 4) {
        decode_lane* live[4];
        int m = 0;
        for (int k = first; k < n && k < first + 4; ++k)
            live[m++] = &lanes[k];
        while (m > 0) {
            // The lanes near their ends finish on their own; the others go
            // on interleaved.
            unsigned done = m == 4 ? run_lanes<4>(t, buf, valid_bits, live)
                          : m == 3 ? run_lanes<3>(t, buf, valid_bits, live)
                          : m == 2 ? run_lanes<2>(t, buf, valid_bits, live)
                                   : 1u;
            int kept = 0;
            for (int k = 0; k < m; ++k) {
                decode_lane& l = *live[k];
                if ((done >> k) & 1u)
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
