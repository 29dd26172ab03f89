// Nodes of the code tree: making, linking, walking, testing and releasing
// them. Every other module goes through these operations; none touches a
// node's fields itself.
#include "bintree.h"

#include <cassert>
#include <cstddef>
#include <cstdlib>

#include "level1/cli.h"

namespace kelb {

tree_node* node_new(int value)
{
    // malloc rather than new, so that running out of memory is seen here and
    // ends the process with its own message instead of an exception.
    auto* node = static_cast<tree_node*>(std::malloc(sizeof(tree_node)));
    if (node == NULL)
        fatal_error("insufficient memory.", 5);
    node->value = static_cast<uint8_t>(value & 0xFF);
    node->left = NULL;
    node->right = NULL;
    node->parent = NULL;
    return node;
}

// The child is written without a check: callers attach only real nodes.
// A child replaced by this call keeps its own parent link.
tree_node* node_set_left(tree_node* node, tree_node* child)
{
    assert(node != NULL);
    node->left = child;
    child->parent = node;
    return node;
}

tree_node* node_set_right(tree_node* node, tree_node* child)
{
    assert(node != NULL);
    node->right = child;
    child->parent = node;
    return node;
}

tree_node* node_left(const tree_node* node)
{
    assert(node != NULL);
    return node->left;
}

tree_node* node_right(const tree_node* node)
{
    assert(node != NULL);
    return node->right;
}

tree_node* node_parent(const tree_node* node)
{
    assert(node != NULL);
    return node->parent;
}

uint8_t node_value(const tree_node* tree)
{
    assert(tree != NULL);
    return tree->value;
}

// The empty tree counts as a leaf, so walkers that stop at leaves also stop
// at a missing child.
int node_is_leaf(const tree_node* node)
{
    if (node == NULL)
        return 1;
    return node->left == NULL && node->right == NULL ? 1 : 0;
}

int node_is_null(const tree_node* node)
{
    return node == NULL ? 1 : 0;
}

tree_node* node_null()
{
    return NULL;
}

// Post-order, following only the child links. The recursion is one frame
// per level; trees built from 256 leaves are at most 255 levels deep.
void tree_free(tree_node* tree)
{
    if (tree == NULL)
        return;
    tree_free(tree->left);
    tree_free(tree->right);
    std::free(tree);
}

} // namespace kelb
