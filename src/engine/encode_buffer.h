// Page-aligned byte buffers for the block reads and writes of the counting
// and encoding passes. The kernel copies into and out of a page-aligned
// buffer several times faster than into one that malloc places 16 bytes
// into a page.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>

#include "platform/memory.h"

namespace kelb {

inline constexpr size_t PAGE_SIZE = 4096;

struct page_free {
    void operator()(uint8_t* p) const { aligned_block_free(p); }
};
using page_buffer = std::unique_ptr<uint8_t[], page_free>;

// A buffer of at least n bytes, or null when memory runs out.
inline page_buffer page_alloc(size_t n)
{
    const size_t rounded = (n + PAGE_SIZE - 1) / PAGE_SIZE * PAGE_SIZE;
    return page_buffer(static_cast<uint8_t*>(aligned_block(PAGE_SIZE, rounded > 0 ? rounded : PAGE_SIZE)));
}

} // namespace kelb
