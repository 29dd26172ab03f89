// The fast data-section encoder: a code table derived once from the tree, a
// 64-bit bit writer over large buffers, and several threads for large inputs.
#pragma once

#include <cstdint>
#include <cstdio>

#include "bintree.h"

namespace kelb {

struct encode_options {
    int threads = 0;          // 0: the CPUs this process may run on
    uint64_t chunk_size = 0;  // 0: the engine's default (tests force tiny chunks)
};

int encode_data_fast(FILE* in, FILE* out, tree_node* tree, uint32_t count,
                     const encode_options& options = {});

} // namespace kelb
