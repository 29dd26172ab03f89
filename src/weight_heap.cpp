// The fixed-capacity min-heap of weighted subtrees used to build the code
// tree. Items live in slots 1..count; slot 0 holds the empty item (weight 0)
// for the heap's whole life and ends every climb at the root. The choice
// between equal weights follows from the slots alone, and that choice shapes
// every code tree, so the comparisons below are deliberately strict or
// non-strict exactly where they are.
#include "weight_heap.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "result.h"

namespace kelb {

namespace {

constexpr heap_item EMPTY_ITEM = {0, nullptr};

// Places moving, which is held outside the array while it moves, starting
// from slot d. The left child wins between equal children, and a child of
// the moving item's own weight stays below it.
void sift_down(weight_heap* heap, heap_item moving, int32_t d)
{
    heap_item* slots = heap->slots;
    const int32_t count = heap->count;
    while (2 * d <= count) {
        int32_t c = 2 * d;
        if (c != count && slots[c].weight > slots[c + 1].weight)
            c = c + 1;
        if (moving.weight <= slots[c].weight)
            break;
        slots[d] = slots[c];
        d = c;
    }
    slots[d] = moving;
}

// The record and an array of capacity + 1 slots, or null when either cannot
// be had.
weight_heap* heap_alloc(int capacity)
{
    if (capacity < 0)
        return nullptr;
    // Counted in 64 bits: on a 32-bit host the slots of a large capacity
    // take more bytes than a size_t holds, and the product would wrap to a
    // small block.
    const uint64_t slot_bytes = (static_cast<uint64_t>(capacity) + 1) * sizeof(heap_item);
    if (slot_bytes > SIZE_MAX)
        return nullptr;
    auto* heap = static_cast<weight_heap*>(std::malloc(sizeof(weight_heap)));
    if (heap == nullptr)
        return nullptr;
    heap->slots = static_cast<heap_item*>(std::malloc(static_cast<size_t>(slot_bytes)));
    if (heap->slots == nullptr) {
        std::free(heap);
        return nullptr;
    }
    heap->capacity = capacity;
    heap->count = 0;
    heap->slots[0] = EMPTY_ITEM;
    return heap;
}

} // namespace

weight_heap* heap_build(const heap_item* items, int n, int& status)
{
    status = 1;
    weight_heap* heap = heap_alloc(n);
    if (heap == nullptr) {
        status = RC_NO_MEMORY;
        return nullptr;
    }
    for (int k = 0; k < n; ++k)
        heap->slots[k + 1] = items[k];
    heap->count = n;
    for (int32_t k = n / 2; k >= 1; --k)
        sift_down(heap, heap->slots[k], k);
    return heap;
}

weight_heap* heap_create(int capacity, int& status)
{
    status = 1;
    weight_heap* heap = heap_alloc(capacity);
    if (heap == nullptr)
        status = RC_NO_MEMORY;
    return heap;
}

weight_heap* heap_insert(heap_item item, weight_heap* heap, int& status)
{
    status = 1;
    if (heap->count == heap->capacity) {
        status = 0;
        return heap;
    }
    heap_item* slots = heap->slots;
    int32_t b = ++heap->count;
    // Slot 0 weighs 0, never more than the new item, so the climb stops at
    // the root by itself; strictness keeps a new item below its equals.
    while (slots[b / 2].weight > item.weight) {
        slots[b] = slots[b / 2];
        b = b / 2;
    }
    slots[b] = item;
    return heap;
}

heap_item heap_extract_min(weight_heap* heap, int& status)
{
    status = 1;
    if (heap->count == 0) {
        status = 0;
        return EMPTY_ITEM;
    }
    const heap_item result = heap->slots[1];
    const heap_item last = heap->slots[heap->count];
    --heap->count;
    sift_down(heap, last, 1);
    return result;
}

int heap_is_empty(const weight_heap* heap)
{
    return heap->count == 0 ? 1 : 0;
}

void heap_free(weight_heap* heap)
{
    if (heap == nullptr)
        return;
    std::free(heap->slots);
    std::free(heap);
}

} // namespace kelb
