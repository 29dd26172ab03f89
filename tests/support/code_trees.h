// Helpers of the coding-core tests: hand-built code trees and whole-stream
// reads and writes on temporary files (real files, because the bit stream
// seeks back over what it read ahead and looks at the end-of-file flag).
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <string>
#include <utility>
#include <vector>

#include "bintree.h"
#include "test_support.h"

namespace kelb::test {

// Null when a node cannot be allocated; inner() then releases what it was
// given, so that a failure anywhere in a nested build leaves no node behind.
inline tree_node* leaf(int value) { return node_new(value); }

inline tree_node* inner(int value, tree_node* left, tree_node* right)
{
    tree_node* node = left != nullptr && right != nullptr ? node_new(value) : nullptr;
    if (node == nullptr) {
        tree_free(left);
        tree_free(right);
        return nullptr;
    }
    return node_set_right(node_set_left(node, left), right);
}

// x = 0, y = 10, z = 11.
inline tree_node* xyz_tree() { return inner(2, leaf('x'), inner(1, leaf('y'), leaf('z'))); }

// A right spine of depth inner nodes: leaf i (i < depth) is the left child at
// depth i and has the code of i ones and a zero; leaf 255 ends the spine with
// depth ones. spine_tree(255) holds every code length from 1 to 255.
inline tree_node* spine_tree(int depth)
{
    tree_node* node = leaf(255);
    for (int i = depth - 1; i >= 0; --i)
        node = inner(i + 1, leaf(i), node);
    return node;
}

// The code bits of input under tree: a leaf's depth for each byte (1 for a
// one-leaf tree's). Walked with a list, not recursion: a spine is 255 deep.
inline uint64_t coded_bits(const tree_node* tree, const std::string& input)
{
    uint64_t depth_of[256] = {};
    std::vector<std::pair<const tree_node*, uint64_t>> todo{{tree, 0}};
    while (!todo.empty()) {
        auto [node, depth] = todo.back();
        todo.pop_back();
        if (node_is_leaf(node)) {
            depth_of[node_value(node)] = std::max<uint64_t>(depth, 1);
            continue;
        }
        todo.push_back({node_left(node), depth + 1});
        todo.push_back({node_right(node), depth + 1});
    }
    uint64_t bits = 0;
    for (unsigned char c : input)
        bits += depth_of[c];
    return bits;
}

// Every byte of the stream, from its start.
inline std::string read_all(FILE* f)
{
    std::rewind(f);
    std::string bytes;
    char buf[65536];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0)
        bytes.append(buf, n);
    return bytes;
}

// A temporary file holding bytes, positioned at its start.
inline FILE* file_with(const std::string& bytes)
{
    FILE* f = kelb::test::temp_stream();
    if (f != nullptr) {
        if (!bytes.empty())
            std::fwrite(bytes.data(), 1, bytes.size(), f);
        std::rewind(f);
    }
    return f;
}

} // namespace kelb::test
