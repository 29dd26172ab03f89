// Building the code tree from the 256 byte counts under a tree style.
#pragma once

#include <array>
#include <cstdint>

#include "bintree.h"

namespace kelb {

using byte_counts = std::array<uint32_t, 256>;

// Returns the root (owned by the caller) or the empty tree. rc becomes RC_OK,
// RC_FAILED, or RC_NO_NODE_MEMORY when a node could not be allocated (no
// tree is handed on then); leaf_count the number of leaves made.
tree_node* build_code_tree(const byte_counts& counts, int style, int& rc, int& leaf_count);

// The leaf of every byte value that has one, null for the others.
using leaf_table = std::array<tree_node*, 256>;

// Fills table with the leaves of tree; entries of values without a leaf are
// left as they are. Recursion follows left edges only, so its depth is the
// number of left edges on one path.
void collect_leaves(leaf_table& table, tree_node* tree);

// A code tree of at most 256 leaves is at most 255 levels deep; a path
// longer than this is refused.
inline constexpr int MAX_CODE_PATH = 256;

// The edges from leaf up to the root, the leaf's own edge first: 0 for a
// left edge, 1 for a right one. Returns their number (0 for a root), or -1
// when there are more than MAX_CODE_PATH.
int leaf_path(const tree_node* leaf, uint8_t (&path)[MAX_CODE_PATH]);

} // namespace kelb
