// Each transfer the harnesses run (tree, data section) is one bit-stream
// pass, and a job gives every pass a bit stream it owns; these run each one
// on a fresh stream of its own, so that a pass a failure leaves open never
// reaches the next input.
#pragma once

#include <cstdint>
#include <cstdio>

#include "bintree.h"
#include "bufferio.h"
#include "decode.h"
#include "encode.h"
#include "header.h"
#include "tree_io.h"

namespace kelb_fuzz {

inline int read_tree(FILE* in, kelb::tree_node*& root)
{
    kelb::bit_stream bits;
    return kelb::read_tree(bits, in, root);
}

inline int read_header_and_tree(FILE* in, kelb::file_header& header)
{
    kelb::bit_stream bits;
    return kelb::read_header_and_tree(bits, in, header);
}

inline int analyse_and_write_header(FILE* in, FILE* out, kelb::file_header& header)
{
    kelb::bit_stream bits;
    return kelb::analyse_and_write_header(bits, in, out, header);
}

inline int encode_data_simple(FILE* in, FILE* out, kelb::tree_node* tree, uint32_t count)
{
    kelb::bit_stream bits;
    return kelb::encode_data_simple(bits, in, out, tree, count);
}

inline int decode_data_simple(FILE* in, FILE* out, kelb::tree_node* tree, uint32_t count)
{
    kelb::bit_stream bits;
    return kelb::decode_data_simple(bits, in, out, tree, count);
}

} // namespace kelb_fuzz
