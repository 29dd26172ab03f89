// The weight heap: its slot layout after each operation and the order in
// which equal weights leave it, which fix the shape of every code tree.
#include <gtest/gtest.h>

#ifndef _WIN32
#include <sys/resource.h>
#endif

#include <cstdint>
#include <string>
#include <vector>

#include "result.h"
#include "weight_heap.h"
#include "test_support.h"

namespace kelb {
namespace {

// The heap never follows its subtrees, so stand-in nodes named by letter
// ('A' + index) are enough to tell items apart.
tree_node labels[26];

heap_item item(uint32_t weight, char label)
{
    return heap_item{weight, &labels[label - 'A']};
}

char label_of(const heap_item& it)
{
    return it.subtree == nullptr ? '-' : static_cast<char>('A' + (it.subtree - labels));
}

// Items given as labels A, B, C, ... in order, with these weights.
std::vector<heap_item> lettered(const std::vector<uint32_t>& weights)
{
    std::vector<heap_item> items;
    for (size_t k = 0; k < weights.size(); ++k)
        items.push_back(item(weights[k], static_cast<char>('A' + k)));
    return items;
}

// Slots 1..count as labels, so a layout reads as "DACB".
std::string layout(const weight_heap* heap)
{
    std::string s;
    for (int32_t k = 1; k <= heap->count; ++k)
        s += label_of(heap->slots[k]);
    return s;
}

std::string drain(weight_heap* heap)
{
    std::string s;
    int status = -1;
    while (!heap_is_empty(heap)) {
        s += label_of(heap_extract_min(heap, status));
        EXPECT_EQ(status, 1);
    }
    return s;
}

struct heap_deleter {
    void operator()(weight_heap* heap) const { heap_free(heap); }
};
using heap_ptr = std::unique_ptr<weight_heap, heap_deleter>;

heap_ptr build(const std::vector<uint32_t>& weights)
{
    const std::vector<heap_item> items = lettered(weights);
    int status = -1;
    heap_ptr heap(heap_build(items.data(), static_cast<int>(items.size()), status));
    EXPECT_EQ(status, 1);
    EXPECT_NE(heap, nullptr);
    return heap;
}

TEST(WeightHeap, BuildLayoutAndRemovalOrder)
{
    struct row {
        const char* name;
        std::vector<uint32_t> weights;
        const char* built;   // slots after heap_build
        const char* removed; // order of heap_extract_min
    };
    const row rows[] = {
        {"lighter second item rises", {2, 1}, "BA", "BA"},
        {"equal children: the left one rises", {5, 1, 1}, "BAC", "BCA"},
        {"child equal to the moving item stays below", {3, 3, 3, 1}, "DACB", "DBCA"},
        {"equal weights: nothing moves, removal W Z Y X", {1, 1, 1, 1}, "ABCD", "ADCB"},
        {"weights compare unsigned", {0x80000000u, 1}, "BA", "BA"},
        {"zero weights", {0, 0, 0}, "ABC", "ACB"},
        {"one item", {7}, "A", "A"},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        heap_ptr heap = build(r.weights);
        ASSERT_NE(heap, nullptr);
        EXPECT_EQ(heap->capacity, static_cast<int32_t>(r.weights.size()));
        EXPECT_EQ(layout(heap.get()), r.built);
        EXPECT_EQ(drain(heap.get()), r.removed);
    }
}

TEST(WeightHeap, BuildCopiesTheCallersArray)
{
    std::vector<heap_item> items = lettered({1, 2});
    int status = -1;
    heap_ptr heap(heap_build(items.data(), 2, status));
    items[0] = item(9, 'Z');
    EXPECT_EQ(layout(heap.get()), "AB");
}

TEST(WeightHeap, ExtractionMovesTheLastItemToTheRoot)
{
    // Removing A moves E, the last item (weight 4), to the root; it sinks past
    // the lighter child B and stops above D, whose weight is its own.
    heap_ptr heap = build({1, 2, 3, 4, 4});
    ASSERT_EQ(layout(heap.get()), "ABCDE");
    int status = -1;
    EXPECT_EQ(label_of(heap_extract_min(heap.get(), status)), 'A');
    EXPECT_EQ(status, 1);
    EXPECT_EQ(layout(heap.get()), "BECD");
}

TEST(WeightHeap, InsertClimbsOnlyPastStrictlyHeavierParents)
{
    struct row {
        const char* name;
        std::vector<heap_item> inserted;
        const char* layout;
    };
    const row rows[] = {
        {"equal weight stays below its parent", {item(1, 'A'), item(1, 'B'), item(1, 'C')}, "ABC"},
        {"weight 0 below a root of weight 0", {item(0, 'A'), item(0, 'B')}, "AB"},
        {"lighter item climbs to the root", {item(2, 'A'), item(2, 'B'), item(1, 'C')}, "CBA"},
        {"climb stops below an equal ancestor",
         {item(1, 'A'), item(3, 'B'), item(2, 'C'), item(3, 'D'), item(1, 'E')},
         "AECDB"},
        {"weights compare unsigned", {item(0x80000000u, 'A'), item(1, 'B')}, "BA"},
        {"heavy item stays low", {item(1, 'A'), item(0x80000000u, 'B')}, "AB"},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        int status = -1;
        heap_ptr heap(heap_create(8, status));
        ASSERT_EQ(status, 1);
        for (const heap_item& it : r.inserted) {
            weight_heap* same = heap_insert(it, heap.get(), status);
            EXPECT_EQ(same, heap.get());
            EXPECT_EQ(status, 1);
        }
        EXPECT_EQ(layout(heap.get()), r.layout);
        // The empty item in slot 0 is what ends every climb.
        EXPECT_EQ(heap->slots[0].weight, 0u);
        EXPECT_EQ(heap->slots[0].subtree, nullptr);
    }
}

TEST(WeightHeap, CreateGivesAnEmptyHeapOfThatCapacity)
{
    int status = -1;
    heap_ptr heap(heap_create(3, status));
    ASSERT_NE(heap, nullptr);
    EXPECT_EQ(status, 1);
    EXPECT_EQ(heap->capacity, 3);
    EXPECT_EQ(heap->count, 0);
    EXPECT_EQ(heap_is_empty(heap.get()), 1);
    heap_insert(item(5, 'A'), heap.get(), status);
    EXPECT_EQ(heap_is_empty(heap.get()), 0);
}

TEST(WeightHeap, FullAndEmptyHeapsRefuseWithStatus0)
{
    int status = -1;

    // Zero items: empty and full at once.
    heap_ptr none(heap_build(nullptr, 0, status));
    ASSERT_NE(none, nullptr);
    EXPECT_EQ(status, 1);
    EXPECT_EQ(none->capacity, 0);
    EXPECT_EQ(heap_is_empty(none.get()), 1);
    heap_item got = heap_extract_min(none.get(), status);
    EXPECT_EQ(status, 0);
    EXPECT_EQ(got.weight, 0u);
    EXPECT_EQ(got.subtree, nullptr);
    EXPECT_EQ(heap_insert(item(1, 'A'), none.get(), status), none.get());
    EXPECT_EQ(status, 0);
    EXPECT_EQ(none->count, 0);

    // Right after heap_build the heap is full until an item leaves.
    heap_ptr full = build({3, 1, 2});
    EXPECT_EQ(heap_insert(item(0, 'Z'), full.get(), status), full.get());
    EXPECT_EQ(status, 0);
    EXPECT_EQ(layout(full.get()), "BAC");
    heap_extract_min(full.get(), status);
    EXPECT_EQ(status, 1);
    heap_insert(item(0, 'Z'), full.get(), status);
    EXPECT_EQ(status, 1);
    EXPECT_EQ(layout(full.get()), "ZAC");

    // One item: taken with status 1, then the heap refuses.
    heap_ptr one = build({4});
    got = heap_extract_min(one.get(), status);
    EXPECT_EQ(status, 1);
    EXPECT_EQ(label_of(got), 'A');
    EXPECT_EQ(got.weight, 4u);
    EXPECT_EQ(heap_is_empty(one.get()), 1);
    got = heap_extract_min(one.get(), status);
    EXPECT_EQ(status, 0);
    EXPECT_EQ(got.subtree, nullptr);
}

#if defined(KELB_SANITIZED) || defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define KELB_SANITIZED_ALLOCATOR 1
#endif

TEST(WeightHeapDeathTest, NoMemoryGivesStatus3AndNoHeap)
{
#ifdef KELB_SANITIZED_ALLOCATOR
    GTEST_SKIP() << "the sanitizer's allocator reports exhaustion itself";
#elif defined(KELB_NO_ADDRESS_LIMIT)
    GTEST_SKIP() << KELB_NO_ADDRESS_LIMIT;
#else
    GTEST_FLAG_SET(death_test_style, kelb::test::DEATH_TEST_STYLE);
    // Runs in a child whose address space is capped far below what a heap of
    // this capacity needs; exits 0 only when both makers refuse quietly.
    auto refused = [] {
        rlimit cap{};
        cap.rlim_cur = cap.rlim_max = 1u << 30;
        setrlimit(RLIMIT_AS, &cap);
        const int huge = 1 << 29;
        int s1 = -1;
        int s2 = -1;
        weight_heap* a = heap_create(huge, s1);
        std::vector<heap_item> one = lettered({1});
        weight_heap* b = heap_build(one.data(), 1, s2);
        heap_free(b);
        weight_heap* c = heap_build(one.data(), huge, s2); // never read: the array is refused first
        std::exit(a == nullptr && s1 == RC_NO_MEMORY && c == nullptr && s2 == RC_NO_MEMORY ? 0 : 1);
    };
    EXPECT_EXIT(refused(), testing::ExitedWithCode(0), "");
#endif
}

} // namespace
} // namespace kelb
