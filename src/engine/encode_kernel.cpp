// The encoding kernel: a 64-bit accumulator takes one, two or four codes a
// step and stores a whole big-endian word after each step, so that the
// bytes come out most significant bit first without a branch per byte.
#include "engine/encode_kernel.h"

#include <algorithm>
#include <cstdint>

#if defined(__x86_64__) && defined(__GNUC__)
#include <cpuid.h>
#define KELB_ENCODE_BMI2_MOVBE 1
#endif

#include "engine/bits.h"
#include "engine/encode_buffer.h"
#include "platform/endian.h"

namespace kelb {
namespace {

[[gnu::noinline]] void put_long(bit_writer& w, const code_table& t, unsigned v)
{
    const unsigned len = t.len[v];
    const auto& words = t.words[v];
    for (unsigned i = 0; i < len; i += 32) {
        const unsigned k = std::min(32u, len - i);
        // The next k bits of the code, left-aligned.
        const uint64_t piece = (words[i / 64] << (i % 64)) >> (64 - k) << (64 - k);
        put_bits(w, piece, k);
    }
}

// The index of the pair at p in the pair tables; one 16-bit load.
inline unsigned pair_at(const uint8_t* p)
{
    return p[0] | unsigned{p[1]} << 8;
}

// The kernel, inlined into each of the variants below.
[[gnu::always_inline]] inline size_t encode_run(const code_table& t, const uint8_t* in, size_t len,
                                                bit_writer& w)
{
    // The writer's state lives in locals, so that it stays in registers; only
    // the rare long code takes it through memory.
    uint8_t* p = w.p;
    uint64_t acc = w.acc;
    unsigned n = w.n;
    const uint64_t* left = t.left.data();
    const uint8_t* pair_len = t.pair_len.data();

    // One byte; false when it has no code.
    auto one = [&](unsigned v) {
        const unsigned l = t.step_len[v];
        if (l != 0) [[likely]] {
            acc |= left[v] >> n;
            n += l;
            store_bits(p, acc, n);
            return true;
        }
        if (t.len[v] == 0)
            return false;
        bit_writer slow{p, acc, n};
        put_long(slow, t, v);
        p = slow.p;
        acc = slow.acc;
        n = slow.n;
        return true;
    };

    const uint8_t* quad_len = t.quad_len.data();
    // Two bytes; how many of them were encoded.
    auto two = [&](unsigned v1, unsigned v2) -> size_t {
        const unsigned l1 = pair_len[v1];
        const unsigned l2 = pair_len[v2];
        if (((l1 | l2) & PAIR_NONE) == 0) [[likely]] {
            acc |= left[v1] >> n;
            n += l1;
            acc |= left[v2] >> n;
            n += l2;
            store_bits(p, acc, n);
            return 2;
        }
        if (!one(v1))
            return 0;
        return one(v2) ? 2 : 1;
    };

    size_t i = 0;
    bool ok = true;
    // Eight bytes a step, as four pairs, each one load of its codes and one
    // of its length; up shifts a narrow entry's code to the top of the
    // word. Four bytes whose pairs do not both fit take the pair path
    // above, their values taken from the pairs' indexes: read again, they
    // would have to wait for the stores before them, which may alias them
    // as far as the compiler knows.
    const uint8_t* pair_bits = t.pair_bits.get();
    auto pair_loop = [&](const auto* pairs, unsigned up) {
        // Four bytes at q; how many of them were encoded.
        auto four = [&](const uint8_t* q) -> size_t {
            const unsigned k1 = pair_at(q);
            const unsigned k2 = pair_at(q + 2);
            const unsigned l1 = pair_bits[k1];
            const unsigned l2 = pair_bits[k2];
            if (((l1 | l2) & PAIR_NONE) == 0) [[likely]] {
                acc |= static_cast<uint64_t>(pairs[k1]) << up >> n;
                n += l1;
                acc |= static_cast<uint64_t>(pairs[k2]) << up >> n;
                n += l2;
                store_bits(p, acc, n);
                return 4;
            }
            size_t done = two(k1 & 0xFF, k1 >> 8);
            if (done == 2)
                done += two(k2 & 0xFF, k2 >> 8);
            return done;
        };
        // The position in a local, which the loop keeps in a register.
        size_t at = i;
        for (; at + 8 <= len; at += 8) {
            size_t done = four(in + at);
            if (done == 4)
                done += four(in + at + 4);
            if (done < 8) [[unlikely]] {
                i = at + done;
                return false;
            }
        }
        i = at;
        return true;
    };
    if (t.pairs_narrow)
        ok = pair_loop(t.pairs_narrow.get(), 32);
    else if (t.pairs_wide)
        ok = pair_loop(t.pairs_wide.get(), 0);
    for (; ok && i + 4 <= len; i += 4) {
        const unsigned v1 = in[i];
        const unsigned v2 = in[i + 1];
        const unsigned v3 = in[i + 2];
        const unsigned v4 = in[i + 3];
        const unsigned l1 = quad_len[v1];
        const unsigned l2 = quad_len[v2];
        const unsigned l3 = quad_len[v3];
        const unsigned l4 = quad_len[v4];
        if (((l1 | l2 | l3 | l4) & PAIR_NONE) == 0) [[likely]] {
            acc |= left[v1] >> n;
            n += l1;
            acc |= left[v2] >> n;
            n += l2;
            acc |= left[v3] >> n;
            n += l3;
            acc |= left[v4] >> n;
            n += l4;
            store_bits(p, acc, n);
            continue;
        }
        size_t done = two(v1, v2);
        if (done == 2)
            done += two(v3, v4);
        if (done < 4) {
            i += done;
            ok = false;
            break;
        }
    }
    if (ok && i + 2 <= len) {
        const size_t done = two(in[i], in[i + 1]);
        i += done;
        ok = done == 2;
    }
    if (ok && i < len && one(in[i]))
        ++i;
    w = bit_writer{p, acc, n};
    return i;
}

#ifdef KELB_ENCODE_BMI2_MOVBE
// The same kernel where the host has BMI2 and MOVBE: with shifts by a
// count in any register (no copies into cl) and stores that swap the bytes
// themselves, the loop, bound by how many operations it issues, takes 0.93
// of its time on text and binary.
[[gnu::target("bmi2,movbe")]] size_t encode_run_bmi2_movbe(const code_table& t, const uint8_t* in,
                                                            size_t len, bit_writer& w)
{
    return encode_run(t, in, len, w);
}

bool host_has_bmi2_movbe()
{
    unsigned a = 0, b = 0, c = 0, d = 0;
    if (__get_cpuid(1, &a, &b, &c, &d) == 0 || (c & bit_MOVBE) == 0)
        return false;
    if (__get_cpuid_max(0, nullptr) < 7)
        return false;
    __cpuid_count(7, 0, a, b, c, d);
    return (b & bit_BMI2) != 0;
}
#endif

} // namespace

size_t encode_bytes(const code_table& t, const uint8_t* in, size_t len, bit_writer& w)
{
#ifdef KELB_ENCODE_BMI2_MOVBE
    static const bool bmi2_movbe = host_has_bmi2_movbe();
    if (bmi2_movbe)
        return encode_run_bmi2_movbe(t, in, len, w);
#endif
    return encode_run(t, in, len, w);
}

size_t encode_bytes_portable(const code_table& t, const uint8_t* in, size_t len, bit_writer& w)
{
    return encode_run(t, in, len, w);
}

uint8_t* away_from(const uint8_t* in, uint8_t* area)
{
    const auto gap = reinterpret_cast<uintptr_t>(area) - reinterpret_cast<uintptr_t>(in);
    // Rounded down to a cache line, for the kernel's copy when it is written.
    return area + ((PAGE_SIZE / 2 - gap) & (PAGE_SIZE - 1) & ~size_t{63});
}

size_t encode_bytes_at(const code_table& table, const uint8_t* in, size_t len, uint8_t* out,
                       unsigned shift)
{
    out[0] = 0;
    bit_writer w{out, 0, shift};
    return encode_bytes(table, in, len, w);
}

} // namespace kelb
