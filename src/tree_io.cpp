// The code tree as it travels behind the header: a pre-order walk in which
// every node takes 9 bits (a leaf flag, then its 8-bit value), written and
// read in a bit-stream pass of its own. Also the steps that build and write
// header and tree from the byte counts (or count first), and read them back.
#include "tree_io.h"

#include "bufferio.h"
#include "code_tree.h"
#include "engine/histogram.h"

namespace kelb {

namespace {

// A tree of at most 256 leaves with two children at every inner node has at
// most 511 nodes and at most 255 levels below its root. A damaged file can
// describe anything, so the reader stops at these bounds before it passes
// them: the recursion is never more than 256 calls deep.
constexpr int MAX_TREE_NODES = 511;
constexpr int MAX_TREE_DEPTH = 255;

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

int write_header_and_tree(bit_stream& bits, FILE* out, file_header& header,
                          const byte_counts& counts)
{
    int rc = 0;
    int leaf_count = 0;
    header.tree = build_code_tree(counts, header.style, rc, leaf_count);
    if (rc != 0)
        return rc;
    header.tree_size = static_cast<uint32_t>(tree_size_estimate(leaf_count));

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

} // namespace kelb
