// Trees taken straight from fuzz input: the reader accepts any full tree, so
// these give codes that no byte counts would (up to 255 bits, any shape).
#pragma once

#include <array>
#include <cstdint>
#include <cstdio>
#include <vector>

#include "bintree.h"
#include "pass_util.h"
#include "result.h"
#include "stream_util.h"

namespace kelb_fuzz {

// The leaf values in tree order, or nothing when a value occurs twice: the
// encoders would each be free to pick either leaf.
inline std::vector<uint8_t> distinct_leaves(kelb::tree_node* root)
{
    std::vector<uint8_t> values;
    std::array<bool, 256> seen{};
    std::vector<kelb::tree_node*> todo{root};
    while (!todo.empty()) {
        kelb::tree_node* node = todo.back();
        todo.pop_back();
        if (kelb::node_is_leaf(node)) {
            if (seen[kelb::node_value(node)])
                return {};
            seen[kelb::node_value(node)] = true;
            values.push_back(kelb::node_value(node));
            continue;
        }
        todo.push_back(kelb::node_right(node));
        todo.push_back(kelb::node_left(node));
    }
    return values;
}

// The tree that bytes start with, as the reader takes it, and in data_from
// the offset of the first byte after it; null when no tree reads.
inline kelb::tree_ptr tree_from(const uint8_t* bytes, size_t size, size_t& data_from)
{
    FILE* source = stream_from(bytes, size);
    stream_guard guard(source);
    kelb::tree_node* root = nullptr;
    if (read_tree(source, root) != kelb::RC_OK)
        return nullptr;
    data_from = static_cast<size_t>(ftell(source));
    return kelb::tree_ptr(root);
}

} // namespace kelb_fuzz
