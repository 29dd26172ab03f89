// The fast data-section decoder: lookup tables built by walking the tree,
// large buffered reads, and self-synchronising parallel decoding of large
// data sections.
#pragma once

#include <cstdint>
#include <cstdio>

#include "bintree.h"

namespace kelb {

struct decode_options {
    int threads = 0;          // 0: the CPUs this process may run on
    uint64_t chunk_size = 0;  // 0: the engine's default (tests force tiny chunks)
};

int decode_data_fast(FILE* in, FILE* out, tree_node* tree, uint32_t count,
                     const decode_options& options = {});

} // namespace kelb
