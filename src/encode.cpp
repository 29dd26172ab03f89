// The data section writer: every input byte's code, root edge first, in one
// write pass of the bit stream behind the serialised tree.
#include "encode.h"

#include <cstddef>

#include "bufferio.h"
#include "engine/encode_fast.h"
#include "platform/byte_io.h"
#include "result.h"

namespace kelb {

int encode_symbol(bit_stream& bits, int byte, const leaf_table& table)
{
    const tree_node* node = table[static_cast<unsigned char>(byte)];
    if (node == nullptr)
        return -1;
    if (node_parent(node) == nullptr)
        return bits.bio_put_bit(0) == 1 ? 1 : -1;

    uint8_t path[MAX_CODE_PATH];
    const int len = leaf_path(node, path);
    if (len < 0)
        return -1;

    // path[len - 1] is the root's edge: emit from there down to the leaf.
    int i = len - 1;
    for (int group = len / 8; group > 0; --group) {
        int value = 0;
        for (int k = 0; k < 8; ++k)
            value = (value << 1) | path[i--];
        if (bits.bio_put_byte(value) != 1)
            return -1;
    }
    int rest = len % 8;
    if (rest == 0)
        return 1;
    int value = 0;
    for (int k = 0; k < rest; ++k)
        value = (value << 1) | path[i--];
    return bits.bio_write_bits(value, rest) == 1 ? 1 : -1;
}

// The empty tree with bytes to encode: counting found no byte although the
// input's length promised some (it shrank, or reading it failed). No byte
// can have a code, so this ends as a short input does.
int encode_data_simple(bit_stream& bits, FILE* in, FILE* out, tree_node* tree, uint32_t count)
{
    if (count == 0)
        return RC_OK;
    if (node_is_null(tree))
        return RC_FAILED;

    leaf_table table{};
    collect_leaves(table, tree);

    if (bits.bio_set_mode(out, BIO_WRITE) != RC_OK)
        return RC_FAILED;
    for (uint32_t done = 0; done < count; ++done) {
        int c = std::fgetc(in);
        // A byte without a leaf means the input changed after it was counted;
        // it ends the pass like a short input does.
        if (c == EOF || table[static_cast<unsigned char>(c)] == nullptr ||
            encode_symbol(bits, c, table) != 1) {
            (void)bits.bio_set_mode(out, BIO_WRITE_END);
            return RC_FAILED;
        }
    }
    return bits.bio_set_mode(out, BIO_WRITE_END) == RC_OK ? RC_OK : RC_FAILED;
}

int encode_data(bit_stream& bits, FILE* in, FILE* out, tree_node* tree, uint32_t count,
                const encode_options& options)
{
    // No pass for nothing to encode; an empty tree fails in the engine, as
    // the tree walk fails it.
    if (count == 0)
        return RC_OK;
    if (bits.bio_set_mode(out, BIO_WRITE) != RC_OK)
        return RC_FAILED;
    byte_source source = byte_source::of_stream(in);
    byte_sink sink = byte_sink::to_stream(out);
    int rc = encode_section(source, sink, tree, count, options);
    if (bits.bio_set_mode(out, BIO_WRITE_END) != RC_OK && rc == RC_OK)
        rc = RC_FAILED;
    return rc == RC_OK || rc == RC_NO_MEMORY ? rc : RC_FAILED;
}

int encode_data(bit_stream& bits, FILE* in, FILE* out, tree_node* tree, uint32_t count)
{
    return encode_data(bits, in, out, tree, count, encode_options{});
}

} // namespace kelb
