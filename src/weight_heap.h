// The fixed-capacity min-heap of weighted subtrees from which the code tree is
// built. Its tie rules between equal weights shape every tree, and so every
// compressed file.
#pragma once

#include <cstdint>

#include "bintree.h"

namespace kelb {

struct heap_item {
    uint32_t weight;
    tree_node* subtree; // not owned
};

struct weight_heap {
    int32_t capacity;
    int32_t count;
    heap_item* slots; // capacity + 1 items; slot 0 holds the empty item
};

// Every operation that can refuse sets status first to 1, then to 0 when it
// refuses (empty or full heap) or RC_NO_MEMORY when memory runs out.
weight_heap* heap_build(const heap_item* items, int n, int& status);
weight_heap* heap_create(int capacity, int& status);
weight_heap* heap_insert(heap_item item, weight_heap* heap, int& status);
heap_item heap_extract_min(weight_heap* heap, int& status);
int heap_is_empty(const weight_heap* heap);
void heap_free(weight_heap* heap);

} // namespace kelb
