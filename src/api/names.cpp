// Names the jobs derive from the names they are given, and the ratio they
// report.
#include "api/names.h"

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>

namespace kelb {

char* make_file_name(const char* base, const char* ext, int strip, int max)
{
    if (base == nullptr)
        base = "";
    if (ext == nullptr)
        ext = "";
    size_t base_len = std::strlen(base);
    if (strip) {
        // The first '.' of the last component: one in a folder name would
        // put the derived name in another folder ("a.d/x.txt" gives
        // "a.d/x" + ext, not "a" + ext).
        const char* last = std::strrchr(base, '/');
#ifdef _WIN32
        if (const char* back = std::strrchr(base, '\\'); back != nullptr && (last == nullptr || back > last))
            last = back;
#endif
        const char* leaf = last != nullptr ? last + 1 : base;
        if (const char* dot = std::strchr(leaf, '.'))
            base_len = static_cast<size_t>(dot - base);
    }
    size_t ext_len = std::strlen(ext);
    size_t limit = max > 0 ? static_cast<size_t>(max) : 0;
    size_t total = base_len + ext_len;
    if (total > limit)
        total = limit;

    owned_text joined(static_cast<char*>(std::malloc(total + 1)));
    if (!joined)
        return nullptr;
    size_t from_base = base_len < total ? base_len : total;
    std::memcpy(joined.get(), base, from_base);
    std::memcpy(joined.get() + from_base, ext, total - from_base);
    joined.get()[total] = '\0';
    return dup_string(joined.get());
}

char* dup_string(const char* text)
{
    if (text == nullptr || text[0] == '\0')
        return nullptr;
    size_t len = std::strlen(text);
    char* copy = static_cast<char*>(std::malloc(len + 1));
    if (copy == nullptr)
        return nullptr;
    std::memcpy(copy, text, len + 1);
    return copy;
}

namespace {

// A positive binary number m * 2^exp with a 64-bit significand: the top bit
// of m is set.
struct wide_value {
    uint64_t m;
    int exp;
};

// Rounds the 64 + k bit number (m, its low k bits in low, sticky telling
// whether anything nonzero lies beyond them) to 64 bits, to nearest, ties to
// even. low holds exactly k <= 63 bits.
wide_value round_to_64(uint64_t m, uint64_t low, int k, bool sticky, int exp)
{
    if (k > 0) {
        const uint64_t half = uint64_t{1} << (k - 1);
        const uint64_t rest = low & (half - 1);
        const bool above = (low & half) != 0 && (rest != 0 || sticky || (m & 1) != 0);
        if (above && ++m == 0) {
            m = uint64_t{1} << 63;
            ++exp;
        }
    }
    return {m, exp};
}

// a / b for a, b > 0, rounded to a 64-bit significand as the x87 unit's
// divide does in extended precision: long division, one quotient bit a step,
// then one more bit and the remainder to round by.
wide_value divide(uint64_t a, uint64_t b)
{
    uint64_t r = 0;
    uint64_t q = 0;
    int taken = 0;     // significant quotient bits in q
    int step = 0;      // the quotient bit of step i weighs 2^(63 - i)
    bool round_bit = false;
    for (;; ++step) {
        const unsigned in = step < 64 ? static_cast<unsigned>(a >> (63 - step) & 1) : 0;
        // r < b, so 2r + in overflows only where it surely exceeds b; the
        // difference is below b and comes out right in wrapping arithmetic.
        const bool over = (r >> 63) != 0;
        r = r << 1 | in;
        unsigned bit = 0;
        if (over || r >= b) {
            r -= b;
            bit = 1;
        }
        if (taken == 0 && bit == 0)
            continue;
        if (taken < 64) {
            q = q << 1 | bit;
            ++taken;
            continue;
        }
        round_bit = bit != 0;
        break;
    }
    // The last significand bit came from step - 1 and weighs 2^(64 - step).
    return round_to_64(q, round_bit ? 1 : 0, 1, r != 0, 64 - step);
}

// m * 100 as the x87 unit's multiply gives it, rounded to 64 bits.
wide_value times_100(wide_value v)
{
    // 100 * m is at most 71 bits: the low 64 in lo, the rest in hi.
    const uint64_t m_lo = v.m & 0xFFFFFFFFu;
    const uint64_t m_hi = v.m >> 32;
    const uint64_t p_lo = m_lo * 100; // < 2^39
    const uint64_t p_hi = m_hi * 100; // < 2^39, weighs 2^32
    uint64_t lo = p_lo + (p_hi << 32);
    const uint64_t hi = (p_hi >> 32) + (lo < p_lo ? 1 : 0);
    // hi is 6 or 7 bits wide, as 2^63 * 100 >= 2^69.
    const int k = hi >= 64 ? 7 : 6;
    const uint64_t m = hi << (64 - k) | lo >> k;
    const uint64_t low = lo & ((uint64_t{1} << k) - 1);
    return round_to_64(m, low, k, false, v.exp + k);
}

// v rounded to single precision, to nearest, ties to even: the store of
// the extended-precision register to a float.
float to_float(wide_value v)
{
    constexpr int DROP = 64 - 24;
    uint64_t m = v.m >> DROP;
    const uint64_t low = v.m & ((uint64_t{1} << DROP) - 1);
    const uint64_t half = uint64_t{1} << (DROP - 1);
    if (low > half || (low == half && (m & 1) != 0))
        ++m; // 2^24 at most, still exact in a float
    // The ratios of 64-bit lengths lie far inside the normal floats, so the
    // scaling is exact.
    return std::ldexp(static_cast<float>(m), v.exp + DROP);
}

} // namespace

float compression_ratio(int64_t compressed_len, uint64_t original_len)
{
    // The quotient rounded to a 64-bit significand, the product by 100 rounded
    // again, then the rounding to single precision: what the extended
    // precision of an x87 unit gives, the reference of every listing. Done in
    // integers, the result is the same on every host whatever its long
    // double; rounding to float only at the end is what makes 247 / 2000
    // print as 12.4.
    const bool negative = compressed_len < 0;
    const uint64_t magnitude = negative ? uint64_t{0} - static_cast<uint64_t>(compressed_len)
                                        : static_cast<uint64_t>(compressed_len);
    float ratio;
    if (original_len == 0) {
        // 0 / 0 gives the x87 unit's default NaN, whose sign bit is set.
        ratio = magnitude == 0 ? -std::numeric_limits<float>::quiet_NaN()
                               : std::numeric_limits<float>::infinity();
    } else if (magnitude == 0) {
        ratio = 0.0f;
    } else {
        ratio = to_float(times_100(divide(magnitude, original_len)));
    }
    return negative ? -ratio : ratio;
}

const char* result_text(int code)
{
    static const char* const texts[8] = {
        "no error",
        "invalid arguments",
        "invalid file-format",
        "memory allocation error",
        "file I/O error",
        "error encountered",
        "output exists",
        "cancelled",
    };
    // The streaming calls' "call again", which is no failure.
    if (code == -1)
        return "more input or room for output is needed";
    if (code < 0 || code > 7)
        return "unknown result";
    return texts[code];
}

} // namespace kelb
