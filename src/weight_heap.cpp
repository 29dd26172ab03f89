// Placeholder until the module is written.
#include "weight_heap.h"
#include "result.h"

namespace kelb {
weight_heap* heap_build(const heap_item*, int, int& status) { status = RC_NO_MEMORY; return nullptr; }
weight_heap* heap_create(int, int& status) { status = RC_NO_MEMORY; return nullptr; }
weight_heap* heap_insert(heap_item, weight_heap* heap, int& status) { status = 0; return heap; }
heap_item heap_extract_min(weight_heap*, int& status) { status = 0; return {0, nullptr}; }
int heap_is_empty(const weight_heap*) { return 1; }
void heap_free(weight_heap*) {}
} // namespace kelb
