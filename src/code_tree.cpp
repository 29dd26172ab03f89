// Placeholder until the module is written.
#include "code_tree.h"
#include "result.h"

namespace kelb {
tree_node* build_code_tree(const byte_counts&, int, int& rc, int& leaf_count) { rc = RC_FAILED; leaf_count = 0; return nullptr; }
} // namespace kelb
