// The tree reader on arbitrary bits. A tree that reads must be well formed
// (two children at every inner node, parent links that match) and must write
// back to the very bits it was read from; the stream must stand right after
// the last byte that held one of its bits. A tree that fails hands on nothing.
// The memory forms of reader and writer give the stream forms' results.
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "bintree.h"
#include "bufferio.h"
#include "format.h"
#include "result.h"
#include "stream_util.h"
#include "tree_io.h"

using namespace kelb;
using kelb_fuzz::contents;
using kelb_fuzz::empty_stream;
using kelb_fuzz::require;
using kelb_fuzz::stream_from;
using kelb_fuzz::stream_guard;

namespace {

// Counts the nodes and checks the links without recursion: a damaged file
// may describe a chain far deeper than any valid tree.
size_t check_shape(tree_node* root, int& depth)
{
    size_t nodes = 0;
    depth = 0;
    std::vector<std::pair<tree_node*, int>> todo{{root, 0}};
    while (!todo.empty()) {
        auto [node, level] = todo.back();
        todo.pop_back();
        ++nodes;
        if (level > depth)
            depth = level;
        if (node_is_leaf(node)) {
            require(node_left(node) == nullptr && node_right(node) == nullptr, "a leaf has no children");
            continue;
        }
        tree_node* left = node_left(node);
        tree_node* right = node_right(node);
        require(left != nullptr && right != nullptr, "an inner node has two children");
        require(node_parent(left) == node && node_parent(right) == node, "children point back to their parent");
        todo.push_back({right, level + 1});
        todo.push_back({left, level + 1});
    }
    return nodes;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    FILE* in = stream_from(data, size);
    stream_guard in_guard(in);
    tree_node* root = reinterpret_cast<tree_node*>(&root); // any non-null value
    bit_stream stream;
    int rc = read_tree(stream, in, root);
    tree_ptr tree(rc == RC_OK ? root : nullptr);
    tree_node* in_memory = nullptr;
    size_t memory_len = 0;
    bool cut = false;
    require(read_tree_from(data, size, in_memory, memory_len, &cut) == rc,
            "the memory reader gives the stream reader's result");
    tree_ptr memory_tree(in_memory);
    require(rc == RC_OK || (in_memory == nullptr && memory_len == 0), "a failed memory read hands on nothing");
    if (rc != RC_OK) {
        require(rc == RC_BAD_FORMAT, "a damaged tree is a format error");
        require(root == nullptr, "a failed read stores the empty tree");
        return 0;
    }
    require(root != nullptr && node_parent(root) == nullptr, "a read tree has a root");
    int depth = 0;
    size_t nodes = check_shape(root, depth);
    require(depth <= 255 && nodes <= 511, "a read tree keeps within the bounds of a valid tree");

    // The reader may take the last node's value from a byte cut short by the
    // end of the file; only whole trees have a position and bits to compare.
    size_t bits = 9 * nodes;
    size_t used = (bits + 7) / 8;
    if (used > size) {
        require(used == size + 1 && ftell(in) == static_cast<long>(size), "a cut-short last value ends at the file's end");
        return 0;
    }
    require(ftell(in) == static_cast<long>(used), "the stream stands right behind the tree");
    require(memory_len == used, "the memory reader ends where the stream stands");

    FILE* out = empty_stream();
    stream_guard out_guard(out);
    require(write_tree(stream, out, root) == RC_OK, "a read tree writes back");
    std::string written = contents(out);
    require(written.size() == used, "the written tree has the length of the one read");
    uint8_t in_bytes[MAX_TREE_LEN];
    size_t in_len = 0;
    require(write_tree_to(memory_tree.get(), in_bytes, sizeof in_bytes, in_len) == RC_OK &&
                written.compare(0, std::string::npos, reinterpret_cast<const char*>(in_bytes), in_len) == 0,
            "the tree the memory reader made writes the same bits, in memory too");
    size_t whole = bits / 8;
    require(written.compare(0, whole, reinterpret_cast<const char*>(data), whole) == 0,
            "the written tree has the bits of the one read");
    if (bits % 8 != 0) {
        uint8_t mask = static_cast<uint8_t>(0xFF00 >> (bits % 8));
        require((static_cast<uint8_t>(written[whole]) & mask) == (data[whole] & mask),
                "the written tree's last bits match");
        require((static_cast<uint8_t>(written[whole]) & ~mask & 0xFF) == 0, "the written tree is filled with 0 bits");
    }
    return 0;
}
