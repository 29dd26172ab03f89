// Nodes of the code tree: making, linking, walking, testing and releasing
// them. Every other module goes through these operations; none touches a
// node's fields itself.
//
// The accessors check their node with the standard assertion: a caller never
// hands them the empty tree, so a failed check is a programming error, and
// its message names the condition, this file and the line. Those lines are
// part of what the program reports, so the functions keep their places here.
//
// Invariants of every tree made here: an inner node has two children; a
// node's parent is set only by attaching it, so a root and the lone leaf of
// a one-leaf tree have none; a tree is owned through its root, and parent
// links own nothing. A tree of at most 256 leaves is at most 255 levels deep.
// Nothing read from a file reaches the checks: the tree reader makes nodes
// only through node_new and attaches only children that it read in full.
#include "bintree.h"

#include <cassert>
#include <cstddef>
#include <cstdlib>
#include <type_traits>

#include <cstdio>

namespace kelb {

// A node's value is one unsigned byte: a leaf's byte value or an inner
// node's merge ordinal, never above 255, and never negative when read.
static_assert(sizeof(tree_node::value) == 1);
static_assert(std::is_unsigned_v<decltype(tree_node::value)>);

// Never yields null: without memory for a node the process ends at once with
// exit status 5, since no caller could go on without its tree. Only the low
// 8 bits of value are kept: node_new(300) stores 44.
tree_node* node_new(int value)
{
    // malloc rather than new, so that running out of memory is seen here and
    // ends the process with its own message instead of an exception.
    auto* node = static_cast<tree_node*>(std::malloc(sizeof(tree_node)));
    if (node == NULL)
        { std::fputs("\nkelb - error: insufficient memory.\n", stderr); std::exit(5); }
    node->value = static_cast<uint8_t>(value & 0xFF);
    node->left = NULL;
    node->right = NULL;
    node->parent = NULL;
    return node;
}

// The one test that tells the empty tree from a lone leaf.
int node_is_null(const tree_node* node)
{
    return node == NULL ? 1 : 0;
}

// Post-order, following only the child links: parent links are never
// followed, so no node is met twice. The recursion is one frame per level;
// trees built from 256 leaves are at most 255 levels deep. The empty tree is
// accepted and nothing happens.
void tree_free(tree_node* tree)
{
    if (tree == NULL)
        return;
    tree_free(tree->left);
    tree_free(tree->right);
    std::free(tree);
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

// Both attach operations yield the parent, so that a new inner node can be
// made, given its left child and then its right child in one expression.
tree_node* node_set_right(tree_node* node, tree_node* child)
{
    assert(node != NULL);
    node->right = child;
    child->parent = node;
    return node;
}

// The empty tree counts as a leaf, so walkers that stop at leaves also stop
// at a missing child.
int node_is_leaf(const tree_node* node)
{
    if (node == NULL)
        return 1;
    return node->left == NULL && node->right == NULL ? 1 : 0;
}

// The walking accessors. The serialiser and the decoder go down from the
// root through left and right; the encoder goes up from a leaf through
// parent, which no other operation follows and which owns nothing. A caller
// that asks node_is_leaf before node_value tests for the empty tree first,
// since node_is_leaf is true for it.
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

// The empty tree is the null pointer. It is what an empty input builds under
// the styles that give leaves only to the byte values that occur, and what a
// failed tree read hands back; tree_free accepts it and does nothing, and
// node_is_null tells it apart from a lone leaf.
tree_node* node_null()
{
    return NULL;
}

uint8_t node_value(const tree_node* tree)
{
    assert(tree != NULL);
    return tree->value;
}

} // namespace kelb
