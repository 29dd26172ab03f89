// Tree nodes: linking, the leaf and empty-tree tests, the stored value, the
// guards against a missing node, release of whole trees, and the null node
// when none can be allocated.
#include <gtest/gtest.h>

#ifndef _WIN32
#include <sys/resource.h>
#endif

#include <cstddef>
#include <cstdlib>
#include <functional>

#include "bintree.h"
#include "test_support.h"

namespace kelb {
namespace {

TEST(Bintree, NewNodeHasValueAndNoLinks)
{
    tree_ptr node(node_new(200));
    EXPECT_EQ(node_value(node.get()), 200);
    EXPECT_EQ(node_left(node.get()), nullptr);
    EXPECT_EQ(node_right(node.get()), nullptr);
    EXPECT_EQ(node_parent(node.get()), nullptr);
}

TEST(Bintree, ValueKeepsLowEightBitsUnsigned)
{
    tree_ptr wrapped(node_new(300));
    EXPECT_EQ(node_value(wrapped.get()), 44);
    tree_ptr top(node_new(255));
    // An unsigned 8-bit result: 255, never -1 after promotion.
    EXPECT_EQ(static_cast<int>(node_value(top.get())), 255);
}

TEST(Bintree, AttachSetsChildAndParentAndYieldsParent)
{
    tree_node* a = node_new(1);
    tree_node* b = node_new(2);
    tree_ptr p(node_set_right(node_set_left(node_new(9), a), b));
    EXPECT_EQ(node_value(p.get()), 9);
    EXPECT_EQ(node_left(p.get()), a);
    EXPECT_EQ(node_right(p.get()), b);
    EXPECT_EQ(node_parent(a), p.get());
    EXPECT_EQ(node_parent(b), p.get());
    EXPECT_EQ(node_parent(p.get()), nullptr);
}

TEST(Bintree, ReplacedChildKeepsItsParentLink)
{
    tree_ptr old_child(node_new(1));
    tree_ptr p(node_new(9));
    node_set_left(p.get(), old_child.get());
    tree_node* new_child = node_new(2);
    node_set_left(p.get(), new_child);
    EXPECT_EQ(node_left(p.get()), new_child);
    EXPECT_EQ(node_parent(old_child.get()), p.get());
    EXPECT_EQ(node_parent(new_child), p.get());
}

TEST(Bintree, LeafAndNullTests)
{
    tree_ptr lone(node_new(1));
    tree_ptr only_left(node_set_left(node_new(2), node_new(3)));
    tree_ptr only_right(node_set_right(node_new(4), node_new(5)));
    tree_ptr both(node_set_right(node_set_left(node_new(6), node_new(7)), node_new(8)));
    struct row {
        const char* name;
        const tree_node* node;
        int leaf;
        int null;
    };
    const row rows[] = {
        {"empty tree", node_null(), 1, 1},
        {"lone node", lone.get(), 1, 0},
        {"only left child", only_left.get(), 0, 0},
        {"only right child", only_right.get(), 0, 0},
        {"two children", both.get(), 0, 0},
    };
    EXPECT_EQ(node_null(), nullptr);
    for (const row& r : rows) {
        EXPECT_EQ(node_is_leaf(r.node), r.leaf) << r.name;
        EXPECT_EQ(node_is_null(r.node), r.null) << r.name;
    }
}

TEST(Bintree, FreeAcceptsEmptyOneLeafAndDeepTrees)
{
    tree_free(node_null());
    tree_free(node_new(7));
    // A chain as deep as the deepest code tree: 256 leaves, 255 levels.
    tree_node* chain = node_new(0);
    for (int k = 1; k < 256; ++k)
        chain = node_set_right(node_set_left(node_new(k), node_new(k)), chain);
    tree_free(chain);
}

// A missing node is a programming error: the standard assertion names the
// condition, this source file relative to the project, and the line, each
// accessor's own.
TEST(BintreeDeathTest, AccessorsRefuseTheEmptyTree)
{
    GTEST_FLAG_SET(death_test_style, kelb::test::DEATH_TEST_STYLE);
    tree_node* child = node_new(1);
    struct row {
        const char* name;
        std::function<void()> call;
        const char* text;
        int line;
    };
    const row rows[] = {
        {"node_set_left", [&] { node_set_left(nullptr, child); }, "node != NULL", 72},
        {"node_set_right", [&] { node_set_right(nullptr, child); }, "node != NULL", 82},
        {"node_left", [] { node_left(nullptr); }, "node != NULL", 104},
        {"node_right", [] { node_right(nullptr); }, "node != NULL", 110},
        {"node_parent", [] { node_parent(nullptr); }, "node != NULL", 116},
        {"node_value", [] { node_value(nullptr); }, "tree != NULL", 131},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        // The accessors word their message as the GNU C library's assertion
        // does, on every host.
        EXPECT_DEATH(r.call(), "src/bintree\\.cpp:" + std::to_string(r.line) + ":.*" + r.text);
    }
    tree_free(child);
}

#if defined(KELB_SANITIZED) || defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define KELB_SANITIZED_ALLOCATOR 1
#endif

// The library never ends the process for want of memory: node_new hands
// back null, and the caller turns that into a result.
TEST(BintreeDeathTest, OutOfMemoryGivesTheNullNode)
{
#ifdef KELB_SANITIZED_ALLOCATOR
    GTEST_SKIP() << "the sanitizer's allocator reports exhaustion itself";
#elif defined(KELB_NO_ADDRESS_LIMIT)
    GTEST_SKIP() << KELB_NO_ADDRESS_LIMIT;
#else
    GTEST_FLAG_SET(death_test_style, kelb::test::DEATH_TEST_STYLE);
    // In the child: cap the address space and allocate until it runs out.
    // Whatever the cap, node_new gives null sooner or later, prints nothing,
    // and the child goes on to end with a status of its own.
    auto exhaust = [] {
        rlimit cap{};
        cap.rlim_cur = cap.rlim_max = 128u << 20;
        setrlimit(RLIMIT_AS, &cap);
        while (node_new(1) != nullptr) {
        }
        std::_Exit(7);
    };
    EXPECT_EXIT(exhaust(), testing::ExitedWithCode(7), "^$");
#endif
}

TEST(Bintree, AllocationHookRefusesNodesWhileSet)
{
    static int calls = 0;
    const node_alloc_hook refuse_second = [] { return ++calls != 2; };
    ASSERT_EQ(set_node_alloc_hook(refuse_second), nullptr);
    tree_ptr first(node_new(1));
    tree_ptr second(node_new(2));
    tree_ptr third(node_new(3));
    EXPECT_EQ(set_node_alloc_hook(nullptr), refuse_second);
    EXPECT_NE(first, nullptr);
    EXPECT_EQ(second, nullptr);
    EXPECT_NE(third, nullptr);
    EXPECT_EQ(calls, 3);
    tree_ptr unhooked(node_new(4));
    EXPECT_NE(unhooked, nullptr);
    EXPECT_EQ(calls, 3);
}

} // namespace
} // namespace kelb
