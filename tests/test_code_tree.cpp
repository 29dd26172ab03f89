// Code tree construction: the exact trees of small inputs under each style,
// the merge ordinals of the inner nodes, the all-zero chain, and agreement
// between styles.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <functional>
#include <map>
#include <queue>
#include <random>
#include <string>
#include <vector>

#include "code_tree.h"
#include "result.h"

namespace kelb {
namespace {

byte_counts count_bytes(const std::string& input)
{
    byte_counts counts{};
    for (unsigned char c : input)
        ++counts[c];
    return counts;
}

struct built {
    tree_ptr root;
    int rc;
    int leaf_count;
};

built build(const byte_counts& counts, int style)
{
    int rc = -1;
    int leaf_count = -1;
    tree_node* root = build_code_tree(counts, style, rc, leaf_count);
    return built{tree_ptr(root), rc, leaf_count};
}

// The code of every leaf, "0" for a left step and "1" for a right one. Also
// checks the links every built tree must have: two children at each inner
// node and parent links that lead back up (to nothing above a whole tree's
// root).
std::map<int, std::string> codes_of(const tree_node* root, bool whole_tree = true)
{
    std::map<int, std::string> codes;
    std::function<void(const tree_node*, const std::string&)> walk = [&](const tree_node* node,
                                                                         const std::string& path) {
        if (node_is_leaf(node)) {
            EXPECT_EQ(codes.count(node_value(node)), 0u) << "two leaves for one value";
            codes[node_value(node)] = path;
            return;
        }
        EXPECT_FALSE(node_is_null(node_left(node)));
        EXPECT_FALSE(node_is_null(node_right(node)));
        EXPECT_EQ(node_parent(node_left(node)), node);
        EXPECT_EQ(node_parent(node_right(node)), node);
        walk(node_left(node), path + "0");
        walk(node_right(node), path + "1");
    };
    if (!node_is_null(root)) {
        if (whole_tree) {
            EXPECT_EQ(node_parent(root), nullptr);
        }
        walk(root, "");
    }
    return codes;
}

// The whole tree as text: a leaf is its letter (or its number when not a
// letter), an inner node "(value left right)".
std::string shape(const tree_node* node)
{
    if (node_is_null(node))
        return "null";
    const int v = node_value(node);
    if (node_is_leaf(node))
        return std::isalpha(v) ? std::string(1, static_cast<char>(v)) : std::to_string(v);
    // Appended piece by piece: g++ 12 warns falsely (-Wrestrict) about a
    // string literal put in front of a temporary string.
    std::string s = "(";
    s += std::to_string(v) + " " + shape(node_left(node)) + " " + shape(node_right(node)) + ")";
    return s;
}

// Inner-node values in the order of the merges: every inner node carries a
// larger ordinal than the inner nodes below it, and together they are
// exactly 1..leaf_count - 1 with the root carrying the last.
void expect_merge_ordinals(const tree_node* root, int leaf_count)
{
    std::vector<int> seen;
    std::function<int(const tree_node*)> walk = [&](const tree_node* node) -> int {
        if (node_is_leaf(node))
            return 0;
        const int v = node_value(node);
        EXPECT_GT(v, walk(node_left(node)));
        EXPECT_GT(v, walk(node_right(node)));
        seen.push_back(v);
        return v;
    };
    if (leaf_count >= 2) {
        EXPECT_EQ(node_value(root), leaf_count - 1);
    }
    walk(root);
    std::sort(seen.begin(), seen.end());
    std::vector<int> expected;
    for (int i = 1; i < leaf_count; ++i)
        expected.push_back(i);
    EXPECT_EQ(seen, expected);
}

std::map<int, std::string> occurring(const std::map<int, std::string>& codes, const byte_counts& counts)
{
    std::map<int, std::string> out;
    for (const auto& [v, code] : codes)
        if (counts[v] != 0)
            out[v] = code;
    return out;
}

TEST(CodeTree, WorkedExamples)
{
    struct row {
        const char* input;
        int style;
        int leaf_count;
        std::map<int, std::string> codes; // of the byte values that occur
    };
    const row rows[] = {
        {"aab", SAVED_SIZE, 2, {{'b', "0"}, {'a', "1"}}},
        {"wxyz", SAVED_SIZE, 4, {{'w', "00"}, {'z', "01"}, {'y', "10"}, {'x', "11"}}},
        {"abracadabra", SAVED_SIZE, 5, {{'a', "0"}, {'r', "10"}, {'b', "110"}, {'d', "1110"}, {'c', "1111"}}},
        {"abracadabra", MAX_SIZE, 256, {{'a', "0"}, {'r', "10"}, {'b', "110"}, {'d', "1110"}, {'c', "11111"}}},
        {"aab", MAX_SIZE, 256, {{'a', "1"}, {'b', "01"}}},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(std::string(r.input) + " style " + std::to_string(r.style));
        const byte_counts counts = count_bytes(r.input);
        built t = build(counts, r.style);
        EXPECT_EQ(t.rc, RC_OK);
        EXPECT_EQ(t.leaf_count, r.leaf_count);
        const auto codes = codes_of(t.root.get());
        EXPECT_EQ(static_cast<int>(codes.size()), r.leaf_count);
        EXPECT_EQ(occurring(codes, counts), r.codes);
        expect_merge_ordinals(t.root.get(), t.leaf_count);
    }
}

TEST(CodeTree, ExactTreesWithMergeOrdinals)
{
    struct row {
        const char* input;
        const char* shape;
    };
    const row rows[] = {
        {"aab", "(1 b a)"},
        {"wxyz", "(3 (1 w z) (2 y x))"},
        {"abracadabra", "(4 a (3 r (2 b (1 d c))))"},
    };
    for (const row& r : rows) {
        built t = build(count_bytes(r.input), SAVED_SIZE);
        EXPECT_EQ(shape(t.root.get()), r.shape) << r.input;
    }
}

// Under MAX_SIZE the byte values that occur hang off a chain of the last
// merges; everything to the left of it is the subtree of weight 0.
TEST(CodeTree, MaxSizeJoinsTheUnusedValuesFirst)
{
    struct row {
        const char* input;
        int zero_root;      // the ordinal of the weight-0 subtree's root
        const char* shape;  // with that subtree written as "Z"
    };
    const row rows[] = {
        {"abracadabra", 250, "(255 a (254 r (253 b (252 d (251 Z c)))))"},
        {"aab", 253, "(255 (254 Z b) a)"},
        {"aaaa", 254, "(255 Z a)"},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.input);
        const byte_counts counts = count_bytes(r.input);
        built t = build(counts, MAX_SIZE);
        ASSERT_EQ(t.leaf_count, 256);
        // Find the weight-0 subtree by its ordinal and check that it holds
        // exactly the byte values that do not occur.
        const tree_node* zero = nullptr;
        std::function<std::string(const tree_node*)> sketch = [&](const tree_node* node) {
            if (!node_is_leaf(node) && node_value(node) == r.zero_root) {
                zero = node;
                return std::string("Z");
            }
            if (node_is_leaf(node))
                return std::string(1, static_cast<char>(node_value(node)));
            std::string s = "(";
            s += std::to_string(node_value(node)) + " " + sketch(node_left(node)) + " " +
                 sketch(node_right(node)) + ")";
            return s;
        };
        EXPECT_EQ(sketch(t.root.get()), r.shape);
        ASSERT_NE(zero, nullptr);
        const auto zero_codes = codes_of(zero, false);
        int unused = 0;
        for (int v = 0; v < 256; ++v) {
            if (counts[v] == 0) {
                ++unused;
                EXPECT_EQ(zero_codes.count(v), 1u) << v;
            }
        }
        EXPECT_EQ(static_cast<int>(zero_codes.size()), unused);
    }
}

TEST(CodeTree, EmptyInputUnderMaxSizeIsTheFullChain)
{
    built t = build(byte_counts{}, MAX_SIZE);
    EXPECT_EQ(t.rc, RC_OK);
    ASSERT_EQ(t.leaf_count, 256);
    // Inner node k (from 255 down to 2) has the leaf 256 - k on its left and
    // inner node k - 1 on its right; inner node 1 joins leaves 0 and 255.
    const tree_node* node = t.root.get();
    for (int k = 255; k >= 2; --k) {
        ASSERT_FALSE(node_is_leaf(node));
        ASSERT_EQ(node_value(node), k);
        const tree_node* left = node_left(node);
        ASSERT_TRUE(node_is_leaf(left));
        ASSERT_EQ(node_value(left), 256 - k);
        node = node_right(node);
    }
    ASSERT_FALSE(node_is_leaf(node));
    EXPECT_EQ(node_value(node), 1);
    EXPECT_EQ(shape(node), "(1 0 255)");

    const auto codes = codes_of(t.root.get());
    ASSERT_EQ(codes.size(), 256u);
    for (int v = 1; v <= 254; ++v)
        EXPECT_EQ(codes.at(v), std::string(v - 1, '1') + "0") << v;
    EXPECT_EQ(codes.at(0), std::string(254, '1') + "0");
    EXPECT_EQ(codes.at(255), std::string(255, '1'));
}

TEST(CodeTree, EmptyInputUnderOtherStylesIsTheEmptyTree)
{
    for (int style : {SAVED_SIZE, AUTO_SIZE}) {
        built t = build(byte_counts{}, style);
        EXPECT_EQ(t.root, nullptr) << style;
        EXPECT_EQ(t.rc, RC_OK) << style;
        EXPECT_EQ(t.leaf_count, 0) << style;
    }
}

TEST(CodeTree, SingleByteValue)
{
    const byte_counts counts = count_bytes("aaaa");
    for (int style : {SAVED_SIZE, AUTO_SIZE}) {
        built t = build(counts, style);
        EXPECT_EQ(t.rc, RC_OK);
        EXPECT_EQ(t.leaf_count, 1);
        ASSERT_NE(t.root, nullptr);
        EXPECT_TRUE(node_is_leaf(t.root.get()));
        EXPECT_EQ(node_value(t.root.get()), 'a');
        EXPECT_EQ(node_parent(t.root.get()), nullptr);
    }
    built t = build(counts, MAX_SIZE);
    EXPECT_EQ(t.rc, RC_OK);
    EXPECT_EQ(t.leaf_count, 256);
    ASSERT_NE(t.root, nullptr);
    EXPECT_EQ(node_value(t.root.get()), 255);
    EXPECT_EQ(shape(node_right(t.root.get())), "a");
    EXPECT_EQ(node_value(node_left(t.root.get())), 254);
    expect_merge_ordinals(t.root.get(), 256);
}

TEST(CodeTree, WeightsCompareUnsigned)
{
    // If weights compared signed, 2^31 would look lightest and merge first.
    byte_counts counts{};
    counts['a'] = 0x80000000u;
    counts['b'] = 1;
    counts['c'] = 1;
    built t = build(counts, SAVED_SIZE);
    EXPECT_EQ(shape(t.root.get()), "(2 (1 b c) a)");
}

// Count sets that exercise ties, a few distinct values, and all 256 present.
std::vector<byte_counts> sample_counts()
{
    std::vector<byte_counts> sets;
    sets.push_back(count_bytes("abracadabra"));
    sets.push_back(count_bytes("wxyz"));
    std::mt19937 rng(12345);
    for (int round = 0; round < 6; ++round) {
        byte_counts c{};
        const int distinct = 2 + round * 40;
        for (int k = 0; k < distinct; ++k)
            c[rng() % 256] = 1 + rng() % (round % 2 ? 4 : 1000);
        sets.push_back(c);
    }
    byte_counts all_equal{};
    all_equal.fill(3);
    sets.push_back(all_equal);
    byte_counts all_varied{};
    for (int v = 0; v < 256; ++v)
        all_varied[v] = 1 + (v * 37) % 11;
    sets.push_back(all_varied);
    return sets;
}

// Only MAX_SIZE gives leaves to unused values; every other style value,
// AUTO_SIZE included, builds what SAVED_SIZE builds.
TEST(CodeTree, StylesOtherThanMaxSizeGiveTheSavedSizeTree)
{
    for (const byte_counts& counts : sample_counts()) {
        built saved = build(counts, SAVED_SIZE);
        for (int style : {int{AUTO_SIZE}, 0, 4}) {
            built other = build(counts, style);
            EXPECT_EQ(other.rc, RC_OK);
            EXPECT_EQ(saved.leaf_count, other.leaf_count) << style;
            EXPECT_EQ(shape(saved.root.get()), shape(other.root.get())) << style;
        }
    }
}

TEST(CodeTree, AllByteValuesPresentGiveTheSameTreeUnderEveryStyle)
{
    for (const byte_counts& counts : sample_counts()) {
        if (std::count(counts.begin(), counts.end(), 0u) != 0)
            continue;
        built max = build(counts, MAX_SIZE);
        built saved = build(counts, SAVED_SIZE);
        EXPECT_EQ(max.leaf_count, 256);
        EXPECT_EQ(saved.leaf_count, 256);
        EXPECT_EQ(shape(max.root.get()), shape(saved.root.get()));
        expect_merge_ordinals(max.root.get(), 256);
    }
}

// The total coded length is the same for every minimum-redundancy code of
// the same counts, whatever the tie-breaks; compare it with a plain
// two-smallest-merge cost.
TEST(CodeTree, CodesHaveMinimumTotalLength)
{
    for (const byte_counts& counts : sample_counts()) {
        built t = build(counts, SAVED_SIZE);
        expect_merge_ordinals(t.root.get(), t.leaf_count);
        const auto codes = codes_of(t.root.get());
        uint64_t coded = 0;
        std::priority_queue<uint64_t, std::vector<uint64_t>, std::greater<>> weights;
        for (int v = 0; v < 256; ++v) {
            if (counts[v] == 0)
                continue;
            coded += counts[v] * static_cast<uint64_t>(codes.at(v).size());
            weights.push(counts[v]);
        }
        EXPECT_EQ(static_cast<int>(codes.size()), t.leaf_count);
        uint64_t best = 0;
        while (weights.size() > 1) {
            const uint64_t a = weights.top();
            weights.pop();
            const uint64_t b = weights.top();
            weights.pop();
            best += a + b;
            weights.push(a + b);
        }
        EXPECT_EQ(coded, best);
    }
}

} // namespace
} // namespace kelb
