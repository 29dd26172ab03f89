// Placeholder until the module is written.
#include "bintree.h"

namespace kelb {
tree_node* node_new(int) { return nullptr; }
tree_node* node_set_left(tree_node* node, tree_node*) { return node; }
tree_node* node_set_right(tree_node* node, tree_node*) { return node; }
tree_node* node_left(const tree_node*) { return nullptr; }
tree_node* node_right(const tree_node*) { return nullptr; }
tree_node* node_parent(const tree_node*) { return nullptr; }
uint8_t node_value(const tree_node*) { return 0; }
int node_is_leaf(const tree_node*) { return 1; }
int node_is_null(const tree_node* node) { return node == nullptr; }
tree_node* node_null() { return nullptr; }
void tree_free(tree_node*) {}
} // namespace kelb
