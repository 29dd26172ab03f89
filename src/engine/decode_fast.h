// The fast data-section decoder: lookup tables built by walking the tree,
// large buffered reads, and self-synchronising parallel decoding of large
// data sections.
#pragma once

#include <cstdint>
#include <cstdio>

#include "bintree.h"
#include "bufferio.h"

namespace kelb {

struct decode_options {
    int threads = 0;          // 0: the CPUs this process may run on
    uint64_t chunk_size = 0;  // 0: the engine's default (tests force tiny chunks)
};

// Decodes count bytes from in to out. bits is the job's bit stream: the
// decoder holds a read pass on it while it reads in, so that it refuses while
// another pass of that stream is open, as the tree walk does, but it takes no
// bit through it.
[[nodiscard]] int decode_data_fast(bit_stream& bits, FILE* in, FILE* out, tree_node* tree,
                                   uint32_t count, const decode_options& options = {});

// What the many-thread decoder met at its chunk seams: how far a chunk's
// speculative decode ran before it fell into step with the true codeword
// boundaries, and how often it did not within the bound and was decoded
// again.
struct decode_stats {
    uint64_t seams = 0;          // seams checked
    uint64_t synced = 0;         // seams where the two decodes met
    uint64_t redone = 0;         // chunks decoded again from a verified start
    uint64_t sync_bits_sum = 0;  // bits from a chunk's start to the meeting point
    uint64_t sync_bits_max = 0;
};

// As above, and adds what the seams showed to stats.
[[nodiscard]] int decode_data_fast(bit_stream& bits, FILE* in, FILE* out, tree_node* tree,
                                   uint32_t count, const decode_options& options,
                                   decode_stats* stats);

} // namespace kelb
