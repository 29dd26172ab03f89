// The data section writer: the code of every input byte, in input order.
#pragma once

#include <cstdint>
#include <cstdio>

#include "bintree.h"
#include "bufferio.h"
#include "code_tree.h"
#include "engine/encode_fast.h"

namespace kelb {

// Puts the code of byte, found through table, into the write pass of bits:
// 1, or -1 when the byte has no leaf or a put failed.
int encode_symbol(bit_stream& bits, int byte, const leaf_table& table);

// Writes the codes of the next count bytes of in to out on the fast engine
// (encode_section), with its default options or the given ones. bits is the
// job's bit stream: the encode holds a write pass on it, so that it refuses
// while another pass is open, as the tree walk does, but puts no bit
// through it; ending the pass flushes out. Every failure is RC_FAILED, as
// for the tree walk, but for memory that cannot be had (RC_NO_MEMORY).
[[nodiscard]] int encode_data(bit_stream& bits, FILE* in, FILE* out, tree_node* tree, uint32_t count);
[[nodiscard]] int encode_data(bit_stream& bits, FILE* in, FILE* out, tree_node* tree, uint32_t count,
                              const encode_options& options);

// The straightforward path: a walk up the tree per byte through the bit
// stream. The fast engine must agree with it byte for byte.
[[nodiscard]] int encode_data_simple(bit_stream& bits, FILE* in, FILE* out, tree_node* tree, uint32_t count);

} // namespace kelb
