// Nodes of the code tree and the only operations through which other modules
// make, link, walk and release them.
#pragma once

#include <cstdint>
#include <memory>

namespace kelb {

struct tree_node {
    uint8_t value;      // leaf: byte value; inner node: merge ordinal or value read
    tree_node* left;    // child for code bit 0
    tree_node* right;   // child for code bit 1
    tree_node* parent;  // null at the root
};

// A new node, or null when no memory is left for one; callers hand that on
// as RC_NO_NODE_MEMORY.
tree_node* node_new(int value);
tree_node* node_set_left(tree_node* node, tree_node* child);
tree_node* node_set_right(tree_node* node, tree_node* child);
tree_node* node_left(const tree_node* node);
tree_node* node_right(const tree_node* node);
tree_node* node_parent(const tree_node* node);
uint8_t node_value(const tree_node* tree);
int node_is_leaf(const tree_node* node);
int node_is_null(const tree_node* node);
tree_node* node_null();
void tree_free(tree_node* tree);

// Owning handle for a whole tree.
struct tree_deleter {
    void operator()(tree_node* tree) const { tree_free(tree); }
};
using tree_ptr = std::unique_ptr<tree_node, tree_deleter>;

#ifdef KELB_TEST_HOOKS
// In the tests' build only: while a hook is set, node_new asks it before
// each allocation and fails as if memory had run out when it answers false,
// so that every allocation of a tree build or read can be made to fail.
// Returns the hook it replaces; null removes it.
using node_alloc_hook = bool (*)();
node_alloc_hook set_node_alloc_hook(node_alloc_hook hook) noexcept;
#endif

} // namespace kelb
