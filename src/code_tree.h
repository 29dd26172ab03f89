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

} // namespace kelb
