// Nodes of the code tree: making, linking, walking, testing and releasing
// them. Every other module goes through these operations; none touches a
// node's fields itself.
//
// Invariants of every tree made here: an inner node has two children; a
// node's parent is set only by attaching it, so a root and the lone leaf of
// a one-leaf tree have none; a tree is owned through its root, and parent
// links own nothing. A tree of at most 256 leaves is at most 255 levels deep.
// Nothing read from a file reaches the checks: the tree reader makes nodes
// only through node_new and attaches only children that it read in full.
#include "bintree.h"

#include <atomic>
#include <cassert>
#include <cstdio>
#include <cstdlib>
#include <type_traits>

namespace kelb {

namespace {

// The accessors check their node: a caller never hands them the empty tree,
// so a failed check is a programming error. Its message names the
// condition, this file and a line, and those lines are part of what the
// program reports, so each check names its line here instead of taking the
// one it happens to stand on; the code may move freely.
constexpr unsigned NODE_SET_LEFT_CHECK_LINE = 72;
constexpr unsigned NODE_SET_RIGHT_CHECK_LINE = 82;
constexpr unsigned NODE_LEFT_CHECK_LINE = 104;
constexpr unsigned NODE_RIGHT_CHECK_LINE = 110;
constexpr unsigned NODE_PARENT_CHECK_LINE = 116;
constexpr unsigned NODE_VALUE_CHECK_LINE = 131;

// Reports a failed check exactly as the standard assertion does, at the
// given line, and stops the program abnormally.
[[noreturn]] void check_failed(const char* condition, const char* file, unsigned line,
                               const char* function)
{
#if defined(__GLIBC__)
    __assert_fail(condition, file, line, function);
#else
    std::fprintf(stderr, "%s:%u: %s: Assertion `%s' failed.\n", file, line, function,
                 condition);
    std::abort();
#endif
}

// A node's value is one unsigned byte: a leaf's byte value or an inner
// node's merge ordinal, never above 255, and never negative when read.
static_assert(sizeof(tree_node::value) == 1);
static_assert(std::is_unsigned_v<decltype(tree_node::value)>);

#ifdef KELB_TEST_HOOKS
std::atomic<node_alloc_hook> alloc_hook{nullptr};
#endif

} // namespace

// The standard assertion's behaviour, NDEBUG included, with a named line.
#ifdef NDEBUG
#define KELB_NODE_ASSERT(cond, line) ((void)0)
#else
#define KELB_NODE_ASSERT(cond, line) \
    ((cond) ? (void)0 : check_failed(#cond, __FILE__, line, __PRETTY_FUNCTION__))
#endif

#ifdef KELB_TEST_HOOKS
node_alloc_hook set_node_alloc_hook(node_alloc_hook hook) noexcept
{
    return alloc_hook.exchange(hook);
}
#endif

// Null without memory for the node: the caller gives up its tree and hands
// RC_NO_NODE_MEMORY up to the program, which ends with its own message. Only
// the low 8 bits of value are kept: node_new(300) stores 44.
tree_node* node_new(int value)
{
#ifdef KELB_TEST_HOOKS
    const node_alloc_hook hook = alloc_hook.load(std::memory_order_relaxed);
    if (hook != nullptr && !hook())
        return NULL;
#endif
    // malloc rather than new, so that running out of memory is a null
    // pointer here rather than an exception.
    auto* node = static_cast<tree_node*>(std::malloc(sizeof(tree_node)));
    if (node == NULL)
        return NULL;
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
// A child replaced by this call keeps its own parent link. Both attach
// operations yield the parent, so that a new inner node can be made, given
// its left child and then its right child in one expression.
tree_node* node_set_left(tree_node* node, tree_node* child)
{
    KELB_NODE_ASSERT(node != NULL, NODE_SET_LEFT_CHECK_LINE);
    node->left = child;
    child->parent = node;
    return node;
}

tree_node* node_set_right(tree_node* node, tree_node* child)
{
    KELB_NODE_ASSERT(node != NULL, NODE_SET_RIGHT_CHECK_LINE);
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
    KELB_NODE_ASSERT(node != NULL, NODE_LEFT_CHECK_LINE);
    return node->left;
}

tree_node* node_right(const tree_node* node)
{
    KELB_NODE_ASSERT(node != NULL, NODE_RIGHT_CHECK_LINE);
    return node->right;
}

tree_node* node_parent(const tree_node* node)
{
    KELB_NODE_ASSERT(node != NULL, NODE_PARENT_CHECK_LINE);
    return node->parent;
}

uint8_t node_value(const tree_node* tree)
{
    KELB_NODE_ASSERT(tree != NULL, NODE_VALUE_CHECK_LINE);
    return tree->value;
}

// The empty tree is the null pointer. It is what an empty input builds under
// the styles that give leaves only to the byte values that occur, and what a
// failed tree read hands back; tree_free accepts it and does nothing, and
// node_is_null tells it apart from a lone leaf.
tree_node* node_null()
{
    return NULL;
}

} // namespace kelb
