// The data section reader: exactly count bytes, one step down the code tree
// per bit, from a read pass of the bit stream.
#include "decode.h"

#include "bufferio.h"
#include "engine/decode_fast.h"
#include "platform/byte_io.h"
#include "result.h"

namespace kelb {

namespace {

// Ends the read pass before a failure is returned, so that the bit stream is
// free again for whatever the caller does next; its own result would not
// change the failure being reported.
int fail_pass(bit_stream& bits, FILE* in, int rc)
{
    (void)bits.bio_set_mode(in, BIO_READ_END);
    return rc;
}

} // namespace

int decode_data_simple(bit_stream& bits, FILE* in, FILE* out, tree_node* tree, uint32_t count)
{
    if (node_is_null(tree))
        return RC_OK;
    if (node_is_leaf(tree)) {
        // Every code of a one-leaf tree is the single bit 0: nothing to read.
        int value = node_value(tree);
        for (uint32_t done = 0; done < count; ++done) {
            if (std::fputc(value, out) == EOF)
                return RC_BAD_FORMAT;
        }
        return RC_OK;
    }

    if (bits.bio_set_mode(in, BIO_READ) != RC_OK)
        return RC_BAD_FORMAT;
    for (uint32_t done = 0; done < count; ++done) {
        const tree_node* node = tree;
        do {
            int bit = bits.bio_get_bit();
            if (bit < 0)
                return fail_pass(bits, in, RC_IO_ERROR);
            node = bit ? node_right(node) : node_left(node);
            if (node_is_null(node))
                return fail_pass(bits, in, RC_BAD_FORMAT);
        } while (!node_is_leaf(node));
        if (std::fputc(node_value(node), out) == EOF)
            return fail_pass(bits, in, RC_BAD_FORMAT);
    }
    if (bits.bio_rest_of_byte() != 0)
        return fail_pass(bits, in, RC_BAD_FORMAT);
    return bits.bio_set_mode(in, BIO_READ_END) == RC_OK ? RC_OK : RC_BAD_FORMAT;
}

int decode_data(bit_stream& bits, FILE* in, FILE* out, tree_node* tree, uint32_t count,
                const decode_options& options, decode_stats* stats)
{
    // A tree of no or one leaf reads no bit: no pass is claimed for it.
    const bool claims = !node_is_null(tree) && !node_is_leaf(tree);
    if (claims && bits.bio_set_mode(in, BIO_READ) != RC_OK)
        return RC_BAD_FORMAT;
    byte_source source = byte_source::of_stream(in);
    byte_sink sink = byte_sink::to_stream(out);
    int rc = decode_section(source, sink, tree, count, options, stats);
    // The engine's codes for a failed write and a failed move of the input:
    // a format error here, as for the tree walk.
    if (rc == RC_IO_ERROR && (sink.failed() || source.move_failed()))
        rc = RC_BAD_FORMAT;
    // The pass fetched nothing, so ending it moves nothing.
    if (claims && bits.bio_set_mode(in, BIO_READ_END) != RC_OK && rc == RC_OK)
        rc = RC_BAD_FORMAT;
    return rc;
}

int decode_data(bit_stream& bits, FILE* in, FILE* out, tree_node* tree, uint32_t count)
{
    return decode_data(bits, in, out, tree, count, decode_options{});
}

} // namespace kelb
