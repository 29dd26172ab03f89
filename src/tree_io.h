// The serialised code tree behind the header, and the two steps that count,
// build and write it or read it back.
#pragma once

#include <cstdio>

#include "bintree.h"
#include "bufferio.h"
#include "code_tree.h"
#include "header.h"

namespace kelb {

// Builds the code tree of counts under header.style into header.tree (owned
// by the caller from then on, also after a failure), sets header.tree_size,
// and writes the header and then the tree to out.
[[nodiscard]] int write_header_and_tree(bit_stream& bits, FILE* out, file_header& header,
                                        const byte_counts& counts);
// Counts header.size bytes of in, then write_header_and_tree.
[[nodiscard]] int analyse_and_write_header(bit_stream& bits, FILE* in, FILE* out,
                                           file_header& header);
[[nodiscard]] int write_tree(bit_stream& bits, FILE* stream, tree_node* tree);
void write_tree_node(bit_stream& bits, tree_node* node, int& rc);
[[nodiscard]] int read_header_and_tree(bit_stream& bits, FILE* stream, file_header& header);
[[nodiscard]] int read_tree(bit_stream& bits, FILE* stream, tree_node*& tree);
tree_node* read_tree_node(bit_stream& bits, int& rc);
int tree_size_estimate(int leaf_count);

} // namespace kelb
