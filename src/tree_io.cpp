// The code tree as it travels behind the header: a pre-order walk in which
// every node takes 9 bits (a leaf flag, then its 8-bit value), written and
// read in a bit-stream pass of its own. Also the steps that build and write
// header and tree from the byte counts (or count first), and read them back.
#include "tree_io.h"

#include <array>
#include <cstring>

#include "bufferio.h"
#include "code_tree.h"
#include "format.h"
#include "engine/bits.h"
#include "engine/histogram.h"

namespace kelb {

namespace {

// The reader stops at the bounds of a valid tree before it passes them: the
// recursion is never more than MAX_TREE_DEPTH + 1 calls deep.
tree_node* read_node_bounded(bit_stream& bits, int& rc, int depth, int& nodes_read)
{
    if (depth > MAX_TREE_DEPTH || nodes_read >= MAX_TREE_NODES) {
        rc = RC_BAD_FORMAT;
        return node_null();
    }
    const int flag = bits.bio_get_bit();
    if (flag == -1) {
        rc = RC_BAD_FORMAT;
        return node_null();
    }
    // A byte cut short by the end of the data comes back above 255: the
    // value is not all there, and for a one-leaf tree, which needs no data
    // bits, nothing later would notice.
    const int v = bits.bio_get_byte();
    if (v == -1 || v > 0xFF) {
        rc = RC_BAD_FORMAT;
        return node_null();
    }
    ++nodes_read;
    tree_ptr node(node_new(v & 0xFF));
    if (!node) {
        rc = RC_NO_NODE_MEMORY;
        return node_null();
    }
    if (flag == 1)
        return node.release();

    // Children are attached only once read in full; on a failure the node
    // takes with it whatever was already attached.
    tree_node* left = read_node_bounded(bits, rc, depth + 1, nodes_read);
    if (rc != 0)
        return node_null();
    node_set_left(node.get(), left);
    tree_node* right = read_node_bounded(bits, rc, depth + 1, nodes_read);
    if (rc != 0)
        return node_null();
    node_set_right(node.get(), right);
    return node.release();
}

} // namespace

int tree_size_estimate(int leaf_count)
{
    return (10 * leaf_count - 1) / 8 + 1;
}

void write_tree_node(bit_stream& bits, tree_node* node, int& rc)
{
    const int leaf = node_is_leaf(node);
    if (bits.bio_put_bit(leaf ? 1 : 0) == -1 || bits.bio_put_byte(node_value(node)) == -1) {
        rc = RC_BAD_FORMAT;
        return;
    }
    if (leaf) {
        rc = 0;
        return;
    }
    write_tree_node(bits, node_left(node), rc);
    if (rc != 0)
        return;
    write_tree_node(bits, node_right(node), rc);
    if (rc != 0)
        return;
    rc = 0;
}

int write_tree(bit_stream& bits, FILE* stream, tree_node* tree)
{
    if (bits.bio_set_mode(stream, BIO_WRITE) != RC_OK)
        return RC_FAILED;
    int rc = 0;
    if (node_is_null(tree)) {
        // The tree of an empty input has no node; it goes out as a single
        // leaf of value 0, which a reader turns into a one-leaf tree that
        // needs no data bits.
        if (bits.bio_put_bit(1) == -1 || bits.bio_put_byte(0) == -1)
            rc = RC_BAD_FORMAT;
    } else {
        write_tree_node(bits, tree, rc);
    }
    if (rc != 0)
        return rc;
    if (bits.bio_set_mode(stream, BIO_WRITE_END) != RC_OK)
        return RC_FAILED;
    return RC_OK;
}

tree_node* read_tree_node(bit_stream& bits, int& rc)
{
    int status = 0;
    int nodes_read = 0;
    tree_node* tree = read_node_bounded(bits, status, 0, nodes_read);
    if (status != 0)
        rc = status;
    return tree;
}

int read_tree(bit_stream& bits, FILE* stream, tree_node*& tree)
{
    if (bits.bio_set_mode(stream, BIO_READ) != RC_OK)
        return RC_FAILED;
    int rc = 0;
    tree = read_tree_node(bits, rc);
    if (rc != 0) {
        // The pass is ended here rather than left open: its buffer is bound
        // to a stream the caller is about to close, and a pass left open
        // would refuse every later tree or data transfer.
        (void)bits.bio_set_mode(stream, BIO_READ_END);
        return rc;
    }
    if (bits.bio_set_mode(stream, BIO_READ_END) != RC_OK)
        return RC_FAILED;
    return RC_OK;
}

namespace {

// The code tree of counts under header.style into header.tree, and its
// size estimate into header.tree_size.
int build_tree_of(file_header& header, const byte_counts& counts)
{
    int rc = 0;
    int leaf_count = 0;
    header.tree = build_code_tree(counts, header.style, rc, leaf_count);
    if (rc != 0)
        return rc;
    header.tree_size = static_cast<uint32_t>(tree_size_estimate(leaf_count));
    return RC_OK;
}

} // namespace

int write_header_and_tree(bit_stream& bits, FILE* out, file_header& header,
                          const byte_counts& counts)
{
    int rc = build_tree_of(header, counts);
    if (rc != RC_OK)
        return rc;
    rc = write_header(out, header);
    if (rc != RC_OK)
        return rc;
    return write_tree(bits, out, header.tree);
}

int analyse_and_write_header(bit_stream& bits, FILE* in, FILE* out, file_header& header)
{
    byte_counts counts{};
    histogram_stream(in, header.size, counts);
    return write_header_and_tree(bits, out, header, counts);
}

int read_header_and_tree(bit_stream& bits, FILE* stream, file_header& header)
{
    const int rc = read_header(stream, header);
    if (rc != RC_OK)
        return rc;
    return read_tree(bits, stream, header.tree);
}

namespace {

// A leaf flag and a value, left-aligned in a word for the bit writer.
uint64_t node_bits(bool leaf, uint8_t value)
{
    return (static_cast<uint64_t>(leaf ? 1 : 0) << 8 | value) << (64 - NODE_BITS);
}

// The nodes still to read of a tree in memory, the next on top: a right
// child pending at each level of the path and the left child above them.
struct pending_node {
    tree_node* parent; // null for the root
    int depth;
    bool right;
};
using pending_stack = std::array<pending_node, MAX_TREE_DEPTH + 3>;

} // namespace

int write_tree_to(const tree_node* tree, uint8_t* buf, size_t cap, size_t& len)
{
    len = 0;
    std::array<uint8_t, MAX_TREE_LEN + BITS_SLACK> bits{};
    bit_writer w{bits.data(), 0, 0};
    if (node_is_null(tree)) {
        // As write_tree: the empty tree goes out as a single leaf of value 0.
        put_bits(w, node_bits(true, 0), NODE_BITS);
    } else {
        std::array<const tree_node*, MAX_TREE_NODES> todo;
        size_t top = 0;
        int nodes = 0;
        todo[top++] = tree;
        while (top > 0) {
            const tree_node* node = todo[--top];
            if (++nodes > MAX_TREE_NODES)
                return RC_FAILED;
            const bool leaf = node_is_leaf(node);
            put_bits(w, node_bits(leaf, node_value(node)), NODE_BITS);
            if (!leaf) {
                // A tree of at most MAX_TREE_NODES nodes never holds more
                // pending ones; a larger one fails above before this does.
                if (top + 2 > todo.size())
                    return RC_FAILED;
                todo[top++] = node_right(node);
                todo[top++] = node_left(node);
            }
        }
    }
    const size_t n = bytes_written(w, bits.data());
    if (n > cap)
        return RC_FAILED;
    std::memcpy(buf, bits.data(), n);
    len = n;
    return RC_OK;
}

int read_tree_from(const uint8_t* data, size_t len, tree_node*& tree, size_t& tree_len, bool* cut,
                   cause* why)
{
    tree = node_null();
    tree_len = 0;
    if (cut != nullptr)
        *cut = false;
    // A copy with room behind it for the reader's whole words: a valid tree
    // never takes more than MAX_TREE_LEN bytes.
    std::array<uint8_t, MAX_TREE_LEN + BITS_SLACK> bytes{};
    const size_t have = len < MAX_TREE_LEN ? len : MAX_TREE_LEN;
    std::memcpy(bytes.data(), data, have);
    const uint64_t valid = uint64_t{have} * 8;

    // First the shape alone, in the order read_tree reads it, with its
    // checks: the bounds before each node, then the node's bits.
    pending_stack pending;
    int top = 0;
    int nodes = 0;
    uint64_t pos = 0;
    pending[top++] = {nullptr, 0, false};
    while (top > 0) {
        const pending_node next = pending[--top];
        if (next.depth > MAX_TREE_DEPTH)
            return fail(why, RC_BAD_FORMAT, "", "damaged: the tree is more than 255 levels deep");
        if (nodes >= MAX_TREE_NODES)
            return fail(why, RC_BAD_FORMAT, "", "damaged: the tree has more than 511 nodes");
        if (valid - pos < NODE_BITS) {
            if (cut != nullptr)
                *cut = true;
            return fail(why, RC_BAD_FORMAT, "", "damaged: the tree ends inside a node");
        }
        const bool leaf = bits_at(bytes.data(), pos, 1) != 0;
        pos += NODE_BITS;
        ++nodes;
        if (!leaf) {
            pending[top++] = {nullptr, next.depth + 1, true};
            pending[top++] = {nullptr, next.depth + 1, false};
        }
    }
    const uint64_t end = pos;

    // Then the nodes, each attached as it is made, so that a node that
    // cannot be had takes the part made so far with the root.
    tree_ptr root;
    top = 0;
    pos = 0;
    pending[top++] = {nullptr, 0, false};
    while (top > 0) {
        const pending_node next = pending[--top];
        const uint32_t node_word = bits_at(bytes.data(), pos, NODE_BITS);
        pos += NODE_BITS;
        tree_node* node = node_new(static_cast<int>(node_word & 0xFF));
        if (node == nullptr)
            return fail(why, RC_NO_NODE_MEMORY, "", "not enough memory");
        if (next.parent == nullptr)
            root.reset(node);
        else if (next.right)
            node_set_right(next.parent, node);
        else
            node_set_left(next.parent, node);
        if ((node_word >> 8) == 0) {
            pending[top++] = {node, next.depth + 1, true};
            pending[top++] = {node, next.depth + 1, false};
        }
    }
    tree = root.release();
    tree_len = static_cast<size_t>((end + 7) / 8);
    return RC_OK;
}

int write_front(file_header& header, const byte_counts& counts, uint8_t* buf, size_t cap, size_t& front_len,
                cause* why)
{
    front_len = 0;
    int rc = build_tree_of(header, counts);
    if (rc == RC_NO_NODE_MEMORY)
        return fail(why, rc, "", "not enough memory");
    if (rc != RC_OK)
        return fail(why, rc, "", "no code tree could be built");
    size_t header_len = 0;
    size_t tree_len = 0;
    rc = write_header_to(header, buf, cap, header_len);
    if (rc == RC_OK)
        rc = write_tree_to(header.tree, buf + header_len, cap - header_len, tree_len);
    if (rc != RC_OK)
        return fail(why, rc, "", "header and tree do not fit their buffer");
    front_len = header_len + tree_len;
    return RC_OK;
}

int read_front(const uint8_t* data, size_t len, file_header& header, size_t& front_len, bool* cut,
               cause* why)
{
    front_len = 0;
    size_t header_len = 0;
    int rc = read_header_from(data, len, header, header_len, cut, why);
    if (rc != RC_OK)
        return rc;
    size_t tree_len = 0;
    rc = read_tree_from(data + header_len, len - header_len, header.tree, tree_len, cut, why);
    if (rc != RC_OK)
        return rc;
    front_len = header_len + tree_len;
    return RC_OK;
}

} // namespace kelb
