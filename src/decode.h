// The data section reader: exactly count bytes decoded from the bits behind
// the tree.
#pragma once

#include <cstdint>
#include <cstdio>

#include "bintree.h"
#include "bufferio.h"
#include "engine/decode_fast.h"

namespace kelb {

// Decodes count bytes from in to out. Runs the fast engine.
[[nodiscard]] int decode_data(bit_stream& bits, FILE* in, FILE* out, tree_node* tree, uint32_t count);
// The same with the engine's options: a job passes its context's pool.
[[nodiscard]] int decode_data_with(bit_stream& bits, FILE* in, FILE* out, tree_node* tree,
                                   uint32_t count, const decode_options& options);

// The straightforward path: one step down the tree per bit through the bit
// stream. The fast engine must agree with it byte for byte, in its results and
// in where it leaves the input stream.
[[nodiscard]] int decode_data_simple(bit_stream& bits, FILE* in, FILE* out, tree_node* tree, uint32_t count);

} // namespace kelb
