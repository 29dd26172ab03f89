// The fast data-section encoder: a code table derived once from the tree, a
// 64-bit bit writer over large buffers, and several threads for large inputs.
#pragma once

#include <cstdint>
#include <cstdio>

#include "bintree.h"
#include "bufferio.h"

namespace kelb {

struct encode_options {
    int threads = 0;          // 0: the CPUs this process may run on
    uint64_t chunk_size = 0;  // 0: the engine's default (tests force tiny chunks)
};

// Writes the codes of the next count bytes of in to out. bits is the job's
// bit stream: the encoder holds a write pass on it for its whole run, so that
// it refuses while another pass of that stream is open, as the tree walk
// does, but it puts no bit through it.
[[nodiscard]] int encode_data_fast(bit_stream& bits, FILE* in, FILE* out, tree_node* tree,
                                   uint32_t count, const encode_options& options = {});

} // namespace kelb
