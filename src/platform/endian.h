// Loads and stores of multi-byte numbers in a stated byte order, whatever
// the host's. The fast paths move whole 64-bit words of the bit stream (most
// significant bit first, so big-endian words) and 32-bit words of decoded
// bytes (first byte lowest, so little-endian words); on a host of the other
// order each costs one byte swap, on a host of the same order none.
#pragma once

#include <bit>
#include <cstdint>
#include <cstring>

namespace kelb {

static_assert(std::endian::native == std::endian::little || std::endian::native == std::endian::big,
              "hosts of mixed byte order are not supported");

// std::byteswap arrives only with C++23. The builtin and the shift form
// alike compile to one bswap / rev / lrvg instruction at -O2; the builtin
// keeps unoptimised builds fast too.
#if defined(__has_builtin)
#if __has_builtin(__builtin_bswap64)
#define KELB_BSWAP64_BUILTIN 1
#endif
#endif

constexpr uint64_t byte_swap(uint64_t v)
{
#ifdef KELB_BSWAP64_BUILTIN
    return __builtin_bswap64(v);
#else
    v = (v & 0x00000000FFFFFFFFull) << 32 | (v >> 32);
    v = (v & 0x0000FFFF0000FFFFull) << 16 | (v >> 16 & 0x0000FFFF0000FFFFull);
    v = (v & 0x00FF00FF00FF00FFull) << 8 | (v >> 8 & 0x00FF00FF00FF00FFull);
    return v;
#endif
}

constexpr uint32_t byte_swap(uint32_t v)
{
    return static_cast<uint32_t>(byte_swap(static_cast<uint64_t>(v)) >> 32);
}

#undef KELB_BSWAP64_BUILTIN

// v in big-endian order from / to host order (the same operation both ways).
template <class T>
constexpr T big_endian(T v)
{
    if constexpr (std::endian::native == std::endian::big)
        return v;
    else
        return byte_swap(v);
}

template <class T>
constexpr T little_endian(T v)
{
    if constexpr (std::endian::native == std::endian::little)
        return v;
    else
        return byte_swap(v);
}

// memcpy is how a possibly unaligned word is read or written without
// undefined behaviour; compilers turn it into one plain load or store.
inline uint64_t load_be64(const uint8_t* p)
{
    uint64_t v;
    std::memcpy(&v, p, sizeof v);
    return big_endian(v);
}

inline void store_be64(uint8_t* p, uint64_t v)
{
    v = big_endian(v);
    std::memcpy(p, &v, sizeof v);
}

inline uint64_t load_le64(const uint8_t* p)
{
    uint64_t v;
    std::memcpy(&v, p, sizeof v);
    return little_endian(v);
}

inline uint32_t load_le32(const uint8_t* p)
{
    uint32_t v;
    std::memcpy(&v, p, sizeof v);
    return little_endian(v);
}

inline void store_le32(uint8_t* p, uint32_t v)
{
    v = little_endian(v);
    std::memcpy(p, &v, sizeof v);
}

} // namespace kelb
