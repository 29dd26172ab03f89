// The serialised code tree behind the header, and the two steps that count,
// build and write it or read it back.
#pragma once

#include <cstdio>

#include "bintree.h"
#include "header.h"

namespace kelb {

int analyse_and_write_header(FILE* in, FILE* out, file_header& header);
int write_tree(FILE* stream, tree_node* tree);
void write_tree_node(tree_node* node, int& rc);
int read_header_and_tree(FILE* stream, file_header& header);
int read_tree(FILE* stream, tree_node*& tree);
tree_node* read_tree_node(int& rc);
int tree_size_estimate(int leaf_count);

} // namespace kelb
