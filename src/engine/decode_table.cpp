// The decoding kernel: a primary table indexed by the next DECODE_TABLE_BITS
// bits, whose entries give up to DECODE_MAX_SYMS whole codewords, sub-tables
// of DECODE_SUB_BITS bits for longer codes, and an exact walk down the
// flattened tree for the last bits of the data and for codes that lead
// nowhere. The tree is not canonical, so every table is filled by walking it.
#include "engine/decode_table.h"

#include "platform/endian.h"

#include <cstring>
#include <numeric>

namespace kelb {
namespace {

constexpr int T = DECODE_TABLE_BITS;
constexpr uint32_t PRIMARY_WALK = 0xFFFFFFFFu; // special entry: walk the tree

// Primary entry: bits consumed in bits 0-7 (so that a shift by the entry
// itself, whose count the machine takes modulo 64, consumes them without an
// extraction on the critical path), number of symbols in 8-15 (0 marks a
// code longer than T bits), symbols in 16-47 (first in the lowest byte; for
// a long code the sub-table index or PRIMARY_WALK), bits of the first symbol
// in 48-55.
inline uint32_t e_bits(uint64_t e) { return static_cast<uint32_t>(e) & 0xFF; }
inline uint32_t e_count(uint64_t e) { return static_cast<uint32_t>(e >> 8) & 0xFF; }
inline uint32_t e_syms(uint64_t e) { return static_cast<uint32_t>(e >> 16); }
inline uint32_t e_first_bits(uint64_t e) { return static_cast<uint32_t>(e >> 48) & 0xFF; }

// Sub-table entry: kind in bits 0-1; a leaf has its value in 8-15 and its
// bits in 16-19; a deeper node has its sub-table index in 8-31.
enum : uint32_t { SUB_LEAF = 0, SUB_DEEPER = 1, SUB_NO_PATH = 2 };

// The 64 bits from bit position pos on, first bit in the top bit; at least
// 57 of them come from the data (the rest are the following bits).
inline uint64_t peek64(const uint8_t* buf, uint64_t pos)
{
    return load_be64(buf + (pos >> 3)) << (pos & 7);
}

inline uint8_t leaf_value(int32_t c) { return static_cast<uint8_t>(-1 - c); }

// Bits a single codeword may need beyond its start before the table paths
// are safe without a bounds check.
inline uint64_t one_margin(const decode_tables& t)
{
    return static_cast<uint64_t>(t.max_depth) + 64;
}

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
    if (valid_bits >= one_margin(t) && pos <= valid_bits - one_margin(t)) {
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

[[gnu::always_inline]] inline int run_loop(const decode_tables& t, const uint8_t* buf,
                                           uint64_t valid_bits, uint64_t& pos, uint64_t stop,
                                           uint8_t*& out, uint8_t* out_end, uint64_t* bad_bit);

} // namespace

void decode_build(const tree_node* root, decode_tables& t)
{
    t.kid.clear();
    t.primary.assign(size_t{1} << T, 0);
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

    for (uint32_t v = 0; v < (1u << T); ++v) {
        int used = 0;
        uint32_t count = 0;
        uint64_t syms = 0;
        int first_bits = 0;
        uint64_t entry = 0;
        bool special = false;
        while (count < DECODE_MAX_SYMS) {
            int32_t node = 0;
            int k = used;
            bool whole = false;
            bool dead = false;
            while (k < T) {
                unsigned bit = (v >> (T - 1 - k)) & 1u;
                ++k;
                int32_t c = t.kid[2 * node + bit];
                if (c == DECODE_NO_CHILD) {
                    dead = true;
                    break;
                }
                if (c < 0) {
                    syms |= static_cast<uint64_t>(leaf_value(c)) << (8 * count);
                    if (count == 0)
                        first_bits = k;
                    ++count;
                    used = k;
                    whole = true;
                    break;
                }
                node = c;
            }
            if (whole)
                continue;
            if (count == 0) {
                special = true;
                entry = static_cast<uint64_t>(dead ? PRIMARY_WALK : sub_index(node)) << 16;
            }
            break;
        }
        if (!special)
            entry = static_cast<uint64_t>(used) | (static_cast<uint64_t>(count) << 8) |
                    (syms << 16) | (static_cast<uint64_t>(first_bits) << 48);
        t.primary[v] = entry;
    }

    while (!work.empty()) {
        int32_t start = work.back();
        work.pop_back();
        uint32_t base = static_cast<uint32_t>(sub_of[start]);
        for (uint32_t v = 0; v < (1u << DECODE_SUB_BITS); ++v) {
            int32_t node = start;
            uint32_t entry = SUB_NO_PATH;
            int k = 0;
            while (k < DECODE_SUB_BITS) {
                unsigned bit = (v >> (DECODE_SUB_BITS - 1 - k)) & 1u;
                ++k;
                int32_t c = t.kid[2 * node + bit];
                if (c == DECODE_NO_CHILD)
                    break;
                if (c < 0) {
                    entry = SUB_LEAF | (static_cast<uint32_t>(leaf_value(c)) << 8) |
                            (static_cast<uint32_t>(k) << 16);
                    break;
                }
                node = c;
                if (k == DECODE_SUB_BITS)
                    entry = SUB_DEEPER | (sub_index(node) << 8);
            }
            // sub_index may have grown the vector: index it afresh.
            t.sub[(static_cast<size_t>(base) << DECODE_SUB_BITS) | v] = entry;
        }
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
    // A round of the fast loop takes at most DECODE_MAX_SYMS table entries
    // (each at most T bits, so one 64-bit peek serves them all) or one long
    // codeword; the margin keeps all of that inside the data.
    const uint64_t margin = 4 * (static_cast<uint64_t>(t.max_depth) + 8) + 128;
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

void decode_run_pair(const decode_tables& t, const uint8_t* buf, uint64_t valid_bits,
                     decode_lane& a, decode_lane& b)
{
    const uint64_t* prim = t.primary.data();
    const uint64_t margin = 4 * (static_cast<uint64_t>(t.max_depth) + 8) + 128;
    const uint64_t fast_end = valid_bits > margin ? valid_bits - margin : 0;
    auto until = [&](uint64_t stop) {
        uint64_t s = stop > 64 ? stop - 64 : 0;
        return s < fast_end ? s : fast_end;
    };
    const uint64_t until_a = until(a.stop), until_b = until(b.stop);
    constexpr ptrdiff_t ROUND_OUT = 4 * DECODE_MAX_SYMS;
    uint64_t pa = a.pos, pb = b.pos;
    uint8_t* oa = a.out;
    uint8_t* ob = b.out;
    uint8_t* const ea_end = a.out_end;
    uint8_t* const eb_end = b.out_end;

    for (;;) {
        // Rounds that surely fit in both lanes' bits and output: a plain
        // round takes at most 4 * T bits and ROUND_OUT bytes. Counting them
        // down saves four comparisons a round.
        constexpr uint64_t ROUND_BITS = 4 * T;
        uint64_t rounds = pa < until_a ? (until_a - pa) / ROUND_BITS : 0;
        uint64_t rb = pb < until_b ? (until_b - pb) / ROUND_BITS : 0;
        rounds = rb < rounds ? rb : rounds;
        uint64_t ra_out = static_cast<uint64_t>(ea_end - oa) / ROUND_OUT;
        uint64_t rb_out = static_cast<uint64_t>(eb_end - ob) / ROUND_OUT;
        rounds = ra_out < rounds ? ra_out : rounds;
        rounds = rb_out < rounds ? rb_out : rounds;
        if (rounds == 0)
            break;
        do {
            uint64_t ba = peek64(buf, pa);
            uint64_t bb = peek64(buf, pb);
            for (int k = 0; k < 4; ++k) {
                uint64_t ea = prim[ba >> (64 - T)];
                uint64_t eb = prim[bb >> (64 - T)];
                if (e_count(ea) == 0 || e_count(eb) == 0) {
                    // A long code in either lane: take it on its own and
                    // count the rounds afresh. A codeword that cannot be
                    // decoded ends the pair; the single runs below meet it
                    // again and report it.
                    bool ok = true;
                    if (e_count(ea) == 0)
                        ok = one_codeword(t, buf, valid_bits, pa, oa, nullptr) == DECODE_STOPPED;
                    else
                        ok = one_codeword(t, buf, valid_bits, pb, ob, nullptr) == DECODE_STOPPED;
                    if (!ok)
                        goto finish;
                    goto recount;
                }
                uint32_t sa = e_syms(ea), sb = e_syms(eb);
                store_le32(oa, sa);
                store_le32(ob, sb);
                oa += e_count(ea);
                ob += e_count(eb);
                pa += e_bits(ea);
                pb += e_bits(eb);
                ba <<= (ea & 63);
                bb <<= (eb & 63);
            }
        } while (--rounds != 0);
    recount:;
    }
finish:
    a.pos = pa;
    a.out = oa;
    b.pos = pb;
    b.out = ob;
    a.status = decode_run(t, buf, valid_bits, a.pos, a.stop, a.out, a.out_end);
    b.status = decode_run(t, buf, valid_bits, b.pos, b.stop, b.out, b.out_end);
}

void decode_run_trio(const decode_tables& t, const uint8_t* buf, uint64_t valid_bits,
                     decode_lane& a, decode_lane& b, decode_lane& c)
{
    const uint64_t* prim = t.primary.data();
    const uint64_t margin = 4 * (static_cast<uint64_t>(t.max_depth) + 8) + 128;
    const uint64_t fast_end = valid_bits > margin ? valid_bits - margin : 0;
    auto until = [&](uint64_t stop) {
        uint64_t s = stop > 64 ? stop - 64 : 0;
        return s < fast_end ? s : fast_end;
    };
    const uint64_t until_a = until(a.stop), until_b = until(b.stop), until_c = until(c.stop);
    constexpr ptrdiff_t ROUND_OUT = 4 * DECODE_MAX_SYMS;
    constexpr uint64_t ROUND_BITS = 4 * T;
    uint64_t pa = a.pos, pb = b.pos, pc = c.pos;
    uint8_t* oa = a.out;
    uint8_t* ob = b.out;
    uint8_t* oc = c.out;
    auto fit = [&](uint64_t p, uint64_t u, const uint8_t* o, const uint8_t* o_end) {
        uint64_t r = p < u ? (u - p) / ROUND_BITS : 0;
        uint64_t r_out = static_cast<uint64_t>(o_end - o) / ROUND_OUT;
        return r < r_out ? r : r_out;
    };

    for (;;) {
        uint64_t rounds = fit(pa, until_a, oa, a.out_end);
        uint64_t rb = fit(pb, until_b, ob, b.out_end);
        uint64_t rc = fit(pc, until_c, oc, c.out_end);
        rounds = rb < rounds ? rb : rounds;
        rounds = rc < rounds ? rc : rounds;
        if (rounds == 0)
            break;
        do {
            uint64_t ba = peek64(buf, pa);
            uint64_t bb = peek64(buf, pb);
            uint64_t bc = peek64(buf, pc);
            for (int k = 0; k < 4; ++k) {
                uint64_t ea = prim[ba >> (64 - T)];
                uint64_t eb = prim[bb >> (64 - T)];
                uint64_t ec = prim[bc >> (64 - T)];
                if (e_count(ea) == 0 || e_count(eb) == 0 || e_count(ec) == 0) {
                    int r;
                    if (e_count(ea) == 0)
                        r = one_codeword(t, buf, valid_bits, pa, oa, nullptr);
                    else if (e_count(eb) == 0)
                        r = one_codeword(t, buf, valid_bits, pb, ob, nullptr);
                    else
                        r = one_codeword(t, buf, valid_bits, pc, oc, nullptr);
                    if (r != DECODE_STOPPED)
                        goto finish;
                    goto recount;
                }
                uint32_t sa = e_syms(ea), sb = e_syms(eb), sc = e_syms(ec);
                store_le32(oa, sa);
                store_le32(ob, sb);
                store_le32(oc, sc);
                oa += e_count(ea);
                ob += e_count(eb);
                oc += e_count(ec);
                pa += e_bits(ea);
                pb += e_bits(eb);
                pc += e_bits(ec);
                ba <<= (ea & 63);
                bb <<= (eb & 63);
                bc <<= (ec & 63);
            }
        } while (--rounds != 0);
    recount:;
    }
finish:
    a.pos = pa;
    a.out = oa;
    b.pos = pb;
    b.out = ob;
    c.pos = pc;
    c.out = oc;
    for (decode_lane* l : {&a, &b, &c})
        l->status = decode_run(t, buf, valid_bits, l->pos, l->stop, l->out, l->out_end);
}

void decode_run_quad(const decode_tables& t, const uint8_t* buf, uint64_t valid_bits,
                     decode_lane& a, decode_lane& b, decode_lane& c,
                     decode_lane& d)
{
    const uint64_t* prim = t.primary.data();
    const uint64_t margin = 4 * (static_cast<uint64_t>(t.max_depth) + 8) + 128;
    const uint64_t fast_end = valid_bits > margin ? valid_bits - margin : 0;
    auto until = [&](uint64_t stop) {
        uint64_t s = stop > 64 ? stop - 64 : 0;
        return s < fast_end ? s : fast_end;
    };
    const uint64_t until_a = until(a.stop), until_b = until(b.stop), until_c = until(c.stop),
                   until_d = until(d.stop);
    constexpr ptrdiff_t ROUND_OUT = 4 * DECODE_MAX_SYMS;
    constexpr uint64_t ROUND_BITS = 4 * T;
    uint64_t pa = a.pos, pb = b.pos, pc = c.pos, pd = d.pos;
    uint8_t* oa = a.out;
    uint8_t* ob = b.out;
    uint8_t* oc = c.out;
    uint8_t* od = d.out;
    auto fit = [&](uint64_t p, uint64_t u, const uint8_t* o, const uint8_t* o_end) {
        uint64_t r = p < u ? (u - p) / ROUND_BITS : 0;
        uint64_t r_out = static_cast<uint64_t>(o_end - o) / ROUND_OUT;
        return r < r_out ? r : r_out;
    };

    for (;;) {
        uint64_t rounds = fit(pa, until_a, oa, a.out_end);
        uint64_t rb = fit(pb, until_b, ob, b.out_end);
        uint64_t rc = fit(pc, until_c, oc, c.out_end);
        rounds = rb < rounds ? rb : rounds;
        rounds = rc < rounds ? rc : rounds;
        uint64_t rd = fit(pd, until_d, od, d.out_end);
        rounds = rd < rounds ? rd : rounds;
        if (rounds == 0)
            break;
        do {
            uint64_t ba = peek64(buf, pa);
            uint64_t bb = peek64(buf, pb);
            uint64_t bc = peek64(buf, pc);
            uint64_t bd = peek64(buf, pd);
            for (int k = 0; k < 4; ++k) {
                uint64_t ea = prim[ba >> (64 - T)];
                uint64_t eb = prim[bb >> (64 - T)];
                uint64_t ec = prim[bc >> (64 - T)];
                uint64_t ed = prim[bd >> (64 - T)];
                if (e_count(ea) == 0 || e_count(eb) == 0 || e_count(ec) == 0 || e_count(ed) == 0) {
                    int r;
                    if (e_count(ea) == 0)
                        r = one_codeword(t, buf, valid_bits, pa, oa, nullptr);
                    else if (e_count(eb) == 0)
                        r = one_codeword(t, buf, valid_bits, pb, ob, nullptr);
                    else if (e_count(ec) == 0)
                        r = one_codeword(t, buf, valid_bits, pc, oc, nullptr);
                    else
                        r = one_codeword(t, buf, valid_bits, pd, od, nullptr);
                    if (r != DECODE_STOPPED)
                        goto finish;
                    goto recount;
                }
                uint32_t sa = e_syms(ea), sb = e_syms(eb), sc = e_syms(ec), sd = e_syms(ed);
                store_le32(oa, sa);
                store_le32(ob, sb);
                store_le32(oc, sc);
                store_le32(od, sd);
                oa += e_count(ea);
                ob += e_count(eb);
                oc += e_count(ec);
                od += e_count(ed);
                pa += e_bits(ea);
                pb += e_bits(eb);
                pc += e_bits(ec);
                pd += e_bits(ed);
                ba <<= (ea & 63);
                bb <<= (eb & 63);
                bc <<= (ec & 63);
                bd <<= (ed & 63);
            }
        } while (--rounds != 0);
    recount:;
    }
finish:
    a.pos = pa;
    a.out = oa;
    b.pos = pb;
    b.out = ob;
    c.pos = pc;
    c.out = oc;
    d.pos = pd;
    d.out = od;
    for (decode_lane* l : {&a, &b, &c, &d})
        l->status = decode_run(t, buf, valid_bits, l->pos, l->stop, l->out, l->out_end);
}

void decode_run_lanes(const decode_tables& t, const uint8_t* buf, uint64_t valid_bits,
                      decode_lane* lanes, int n)
{
    int k = 0;
    for (; k + 4 <= n; k += 4)
        decode_run_quad(t, buf, valid_bits, lanes[k], lanes[k + 1], lanes[k + 2], lanes[k + 3]);
    for (; k + 3 <= n; k += 3)
        decode_run_trio(t, buf, valid_bits, lanes[k], lanes[k + 1], lanes[k + 2]);
    for (; k + 2 <= n; k += 2)
        decode_run_pair(t, buf, valid_bits, lanes[k], lanes[k + 1]);
    for (; k < n; ++k)
        lanes[k].status = decode_run(t, buf, valid_bits, lanes[k].pos, lanes[k].stop,
                                     lanes[k].out, lanes[k].out_end);
}

int decode_run_marking(const decode_tables& t, const uint8_t* buf, uint64_t valid_bits,
                       uint64_t& pos, uint64_t stop, uint8_t*& out, uint8_t* out_end,
                       uint64_t* marks, uint64_t mark_base, uint64_t mark_end)
{
    while (pos < mark_end) {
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
