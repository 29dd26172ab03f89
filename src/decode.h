// The data section reader: exactly count bytes decoded from the bits behind
// the tree.
#pragma once

#include <cstdint>
#include <cstdio>

#include "bintree.h"
#include "bufferio.h"
#include "engine/decode_fast.h"

namespace kelb {

// Decodes count bytes from in to out on the fast engine (decode_section),
// with its default options or the given ones, and leaves in right after the
// last byte from which a bit was taken. bits is the job's bit stream: the
// decode holds a read pass on it, so that it refuses while another pass is
// open, as the tree walk does, but takes no bit through it. The results are
// the tree walk's: a failed write is RC_BAD_FORMAT here, as is a failed
// move of in back to its place, and as are bits other than 0 after the last
// code in its byte.
[[nodiscard]] int decode_data(bit_stream& bits, FILE* in, FILE* out, tree_node* tree, uint32_t count);
[[nodiscard]] int decode_data(bit_stream& bits, FILE* in, FILE* out, tree_node* tree, uint32_t count,
                              const decode_options& options, decode_stats* stats = nullptr);

// The straightforward path: one step down the tree per bit through the bit
// stream, then the bits left in the last code's byte, which must be 0. The fast engine must agree with it byte for byte, in its results and
// in where it leaves the input stream.
[[nodiscard]] int decode_data_simple(bit_stream& bits, FILE* in, FILE* out, tree_node* tree, uint32_t count);

} // namespace kelb
