// The fast data-section decoder: lookup tables built by walking the tree,
// large buffered reads, and self-synchronising parallel decoding of large
// data sections.
#pragma once

#include <cstdint>

#include "bintree.h"
#include "cause.h"
#include "engine/decode_table.h"

namespace kelb {

class byte_sink;
class byte_source;
class pool_holder;

struct decode_options {
    int threads = 0;          // 0: the CPUs this process may run on
    uint64_t chunk_size = 0;  // 0: the engine's default (tests force tiny chunks)
    pool_holder* pool = nullptr; // a context's pool; threads is then its own
    // The lookup table's form: one codeword per lookup is the plain form
    // that tests and fuzzing hold the default one against.
    decode_table_form table_form = decode_table_form::multi_symbol;
    // Where a failure records its cause (the source's and sink's names are
    // the files it names); null: nowhere.
    cause* why = nullptr;
    // Receives, on RC_OK, the data section's length as read: up to the byte
    // of the last code (0 for no code). A one-leaf tree reads no bit, and
    // leaves it UINT64_MAX.
    uint64_t* section_len = nullptr;
    // The fewest threads on which the workers copy into a mapped output
    // (where the sink offers one) instead of one writer beside them: on
    // fewer the copies take more of the workers' time than the writer
    // costs (on 2 to 4 CPUs restores ran 0.70-0.88 of the writer's speed,
    // on 6 about even, on 8 and more 1.07-1.45). Fuzzing lowers it.
    int map_from_threads = 8;
};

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

// Decodes count bytes from the bits of in to out, on several threads for
// large sections, and leaves in right after the last byte from which a bit
// was taken; stats, when given, receives what the seams showed. Without
// memory for many threads' buffers it runs on fewer, at last on this one.
// RC_OK; RC_IO_ERROR when the bits run out, a read fails, out refuses a
// write to a file or in cannot be put back in place; RC_BAD_FORMAT for a
// code that leads nowhere, or for bits other than 0 after the last code in
// its byte (found once every byte has gone to out); RC_NO_MEMORY when out is memory that is full or
// cannot be had, or when not even one thread's buffers can be had. A
// failure's cause goes to options.why.
[[nodiscard]] int decode_section(byte_source& in, byte_sink& out, const tree_node* tree, uint32_t count,
                                 const decode_options& options = {}, decode_stats* stats = nullptr);

} // namespace kelb
