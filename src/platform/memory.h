// Aligned heap blocks: std::aligned_alloc where the C library has it, the
// Microsoft runtime's _aligned_malloc on Windows, which has not (its free()
// cannot release aligned blocks).
#pragma once

#include <cstddef>
#include <cstdlib>

#if defined(_WIN32)
#include <malloc.h>
#endif

namespace kelb {

// size bytes aligned to align (a power of two); size must be a multiple of
// align. Null when memory runs out. Release with aligned_block_free.
inline void* aligned_block(size_t align, size_t size)
{
#if defined(_WIN32)
    return _aligned_malloc(size, align);
#else
    return std::aligned_alloc(align, size);
#endif
}

inline void aligned_block_free(void* p)
{
#if defined(_WIN32)
    _aligned_free(p);
#else
    std::free(p);
#endif
}

} // namespace kelb
