// The fast data-section encoder: a code table derived once from the tree, a
// 64-bit bit writer over large buffers, and several threads for large inputs.
#pragma once

#include <cstdint>
#include <cstdio>

#include "bintree.h"
#include "bufferio.h"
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
};

// Writes the codes of the next count bytes of in to out, on several threads
// for large inputs. RC_OK; RC_FAILED when the input ends early, holds a byte
// without a code or out refuses a write (what was encoded before is
// written); RC_NO_MEMORY when not even one thread's buffers can be had.
// Without memory for many threads' buffers it runs on fewer.
[[nodiscard]] int encode_section(byte_source& in, byte_sink& out, const tree_node* tree, uint32_t count,
                   const encode_options& options = {});

// encode_data_fast from a source rather than a stream (a mapped input).
[[nodiscard]] int encode_data_from(bit_stream& bits, byte_source& in, FILE* out, const tree_node* tree,
                                   uint32_t count, const encode_options& options = {});

// encode_section between streams. bits is the job's bit stream: the encoder
// holds a write pass on it meanwhile, so that it refuses while another pass
// of that stream is open, as the tree walk does, but puts no bit through it;
// ending the pass flushes out.
[[nodiscard]] int encode_data_fast(bit_stream& bits, FILE* in, FILE* out, tree_node* tree,
                                   uint32_t count, const encode_options& options = {});

} // namespace kelb
