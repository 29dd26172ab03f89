// The encoders and decoders on trees that no byte counts would give: any
// tree the reader accepts (up to 255 levels deep, codes of any length up to
// 255 bits) and any data over its leaves. Each input runs one configuration
// of the fast encoder and of the fast decoder, chosen by its first two bytes
// (engine_choice.h), next to the plain tree walks: the chosen encoder must
// write the plain encoder's bytes, and both decoders must give the data back
// and stop at the same place.
//   byte 0: the encoder's configuration, byte 1: the decoder's
//   then a tree as the reader takes it
//   then the data: each byte taken to one of the tree's leaves
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "bintree.h"
#include "decode.h"
#include "encode.h"
#include "engine_choice.h"
#include "pass_util.h"
#include "result.h"
#include "stream_util.h"
#include "tree_util.h"
#include "tree_io.h"

using namespace kelb;
using namespace kelb_fuzz;
using kelb_fuzz::contents;
using kelb_fuzz::distinct_leaves;
using kelb_fuzz::empty_stream;
using kelb_fuzz::engine_choice;
using kelb_fuzz::require;
using kelb_fuzz::stream_from;
using kelb_fuzz::stream_guard;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, size_t size)
{
    constexpr size_t CONFIG_BYTES = 2;
    if (size < CONFIG_BYTES + 1)
        return 0;
    const engine_choice encoder = kelb_fuzz::pick_engine(bytes[0]);
    const engine_choice decoder = kelb_fuzz::pick_engine(bytes[1]);

    size_t tree_end = 0;
    tree_ptr tree = kelb_fuzz::tree_from(bytes + CONFIG_BYTES, size - CONFIG_BYTES, tree_end);
    if (!tree)
        return 0;
    tree_node* root = tree.get();
    const std::vector<uint8_t> leaves = distinct_leaves(root);
    if (leaves.empty())
        return 0;
    std::string data;
    for (size_t i = CONFIG_BYTES + tree_end; i < size; ++i)
        data.push_back(static_cast<char>(leaves[bytes[i] % leaves.size()]));
    const uint32_t count = static_cast<uint32_t>(data.size());

    std::string reference;
    for (bool plain : {true, false}) {
        FILE* in = stream_from(data);
        stream_guard in_guard(in);
        FILE* out = empty_stream();
        stream_guard out_guard(out);
        int rc = plain ? encode_data_simple(in, out, root, count) : kelb_fuzz::encode_chosen(in, out, root, count, encoder);
        require(rc == RC_OK, "an encoder succeeds over the tree's own leaves", encoder);
        if (plain)
            reference = contents(out);
        else
            require(contents(out) == reference, "the fast encoder writes the plain tree walk's bits", encoder);
    }

    // One leaf: its code is a single 0 bit that no decoder reads.
    const long end = node_is_leaf(root) || count == 0 ? 0 : static_cast<long>(reference.size());
    for (bool plain : {true, false}) {
        FILE* in = stream_from(reference);
        stream_guard in_guard(in);
        FILE* out = empty_stream();
        stream_guard out_guard(out);
        int rc = plain ? decode_data_simple(in, out, root, count) : kelb_fuzz::decode_chosen(in, out, root, count, decoder);
        require(rc == RC_OK, plain ? "the plain decoder succeeds" : "the fast decoder succeeds", decoder);
        require(contents(out) == data, plain ? "the plain decoder gives the data back" : "the fast decoder gives the data back",
                decoder);
        require(ftell(in) == end, plain ? "the plain decoder stops right after the last byte holding a code bit"
                                        : "the fast decoder stops right after the last byte holding a code bit",
                decoder);
    }
    return 0;
}
