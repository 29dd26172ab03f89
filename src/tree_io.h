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

// The same transfers on bytes in memory, with the results of the stream
// forms: write_tree_to puts the tree at buf (cap bytes; MAX_TREE_LEN always
// suffice for a tree of at most MAX_TREE_NODES nodes, a larger one is
// RC_FAILED) and its length in len. read_tree_from reads a tree from the
// len bytes at data into tree (owned by the caller; the empty tree after a
// failure) and its length into tree_len; cut, when given, tells whether a
// failure came from the bytes ending inside the tree, and why receives its
// reason (naming no file). It checks the whole tree before it makes a node,
// so bytes that end inside it cost no allocation.
[[nodiscard]] int write_tree_to(const tree_node* tree, uint8_t* buf, size_t cap, size_t& len);
[[nodiscard]] int read_tree_from(const uint8_t* data, size_t len, tree_node*& tree, size_t& tree_len,
                                 bool* cut = nullptr, cause* why = nullptr);

// The front of a compressed file, header and tree, in memory: what
// write_header_and_tree and read_header_and_tree do on a stream. front_len
// receives the length of both, where the data section begins.
[[nodiscard]] int write_front(file_header& header, const byte_counts& counts, uint8_t* buf, size_t cap,
                              size_t& front_len, cause* why = nullptr);
[[nodiscard]] int read_front(const uint8_t* data, size_t len, file_header& header, size_t& front_len,
                             bool* cut = nullptr, cause* why = nullptr);

} // namespace kelb
