// The fast data-section encoder: a code table derived once from the tree, a
// 64-bit bit writer over large buffers, and several threads for large inputs.
#pragma once

#include <cstdint>

#include "bintree.h"
#include "cause.h"
#include "code_tree.h"

namespace kelb {

class byte_sink;
class byte_source;
class pool_holder;

// Inputs below this are encoded (and counted) on one thread whatever the
// threads allowed.
inline constexpr uint64_t ENCODE_PARALLEL_MIN = uint64_t{4} << 20;

struct encode_options {
    int threads = 0;          // 0: the CPUs this process may run on
    uint64_t chunk_size = 0;  // 0: the engine's default (tests force tiny chunks)
    pool_holder* pool = nullptr; // a context's pool; threads is then its own
    // Where a failure records its cause (the source's and sink's names are
    // the files it names); null: nowhere.
    cause* why = nullptr;
};

// Writes the codes of the next count bytes of in to out, on several threads
// for large inputs; what was encoded before a failure is written. RC_OK;
// RC_FAILED when a byte has no code (or the tree is empty); RC_IO_ERROR when
// the input ends early, a read fails or out refuses a write to a file;
// RC_NO_MEMORY when out is memory that is full or cannot be had, or when
// not even one thread's buffers can be had. Without memory for many
// threads' buffers it runs on fewer. A failure's cause goes to options.why.
[[nodiscard]] int encode_section(byte_source& in, byte_sink& out, const tree_node* tree, uint32_t count,
                                 const encode_options& options = {});

} // namespace kelb
