// Every encoder and decoder on trees that no byte counts would give: any
// tree the reader accepts (up to 255 levels deep, codes of any length up to
// 255 bits) and any data over its leaves. The first input byte picks the
// chunk size and thread count of the fast engines, the tree follows, and the
// bytes behind the tree, each taken to one of the leaves, are the data. The
// encoders must agree with the plain tree walk byte for byte, and every
// decoder must give the data back.
#include <cstdint>
#include <cstdio>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "bintree.h"
#include "decode.h"
#include "engine/decode_fast.h"
#include "encode.h"
#include "engine/encode_fast.h"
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

const char* const ENGINES[] = {"plain", "default", "fast single-thread", "fast multi-thread"};

// The leaf values in tree order, or nothing when a value occurs twice: the
// encoders would each be free to pick either leaf.
std::vector<uint8_t> distinct_leaves(tree_node* root)
{
    std::vector<uint8_t> values;
    std::set<uint8_t> seen;
    std::vector<tree_node*> todo{root};
    while (!todo.empty()) {
        tree_node* node = todo.back();
        todo.pop_back();
        if (node_is_leaf(node)) {
            if (!seen.insert(node_value(node)).second)
                return {};
            values.push_back(node_value(node));
            continue;
        }
        todo.push_back(node_right(node));
        todo.push_back(node_left(node));
    }
    return values;
}

int encode_with(int engine, bit_stream& bits, FILE* in, FILE* out, tree_node* tree, uint32_t count, const encode_options& fast)
{
    switch (engine) {
    case 0: return encode_data_simple(bits, in, out, tree, count);
    case 1: return encode_data(bits, in, out, tree, count);
    case 2: {
        encode_options single = fast;
        single.threads = 1;
        return encode_data_fast(bits, in, out, tree, count, single);
    }
    default: return encode_data_fast(bits, in, out, tree, count, fast);
    }
}

int decode_with(int engine, bit_stream& bits, FILE* in, FILE* out, tree_node* tree, uint32_t count, const decode_options& fast)
{
    switch (engine) {
    case 0: return decode_data_simple(bits, in, out, tree, count);
    case 1: return decode_data(bits, in, out, tree, count);
    case 2: {
        decode_options single = fast;
        single.threads = 1;
        return decode_data_fast(bits, in, out, tree, count, single);
    }
    default: return decode_data_fast(bits, in, out, tree, count, fast);
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, size_t size)
{
    if (size < 3)
        return 0;
    static constexpr uint64_t CHUNKS[] = {1, 2, 3, 8, 17, 64, 300, 4096};
    encode_options enc;
    enc.threads = 2 + (bytes[0] & 3);
    enc.chunk_size = CHUNKS[(bytes[0] >> 2) & 7];
    decode_options dec;
    dec.threads = enc.threads;
    dec.chunk_size = CHUNKS[(bytes[0] >> 5) & 7];

    FILE* source = stream_from(bytes + 1, size - 1);
    stream_guard source_guard(source);
    tree_node* root = nullptr;
    bit_stream bits;
    if (read_tree(bits, source, root) != RC_OK)
        return 0;
    tree_ptr tree(root);
    const std::vector<uint8_t> leaves = distinct_leaves(root);
    if (leaves.empty())
        return 0;
    const long tree_end = ftell(source);
    std::string data;
    for (size_t i = 1 + static_cast<size_t>(tree_end); i < size; ++i)
        data.push_back(static_cast<char>(leaves[bytes[i] % leaves.size()]));
    const uint32_t count = static_cast<uint32_t>(data.size());

    std::string reference;
    for (int engine = 0; engine < 4; ++engine) {
        FILE* in = stream_from(data);
        stream_guard in_guard(in);
        FILE* out = empty_stream();
        stream_guard out_guard(out);
        require(encode_with(engine, bits, in, out, root, count, enc) == RC_OK,
                std::string(ENGINES[engine]) + " encoder succeeds over the tree's own leaves");
        std::string packed = contents(out);
        if (engine == 0)
            reference = std::move(packed);
        else
            require(packed == reference, std::string(ENGINES[engine]) + " encoder writes the plain tree walk's bits");
    }

    // One leaf: its code is a single 0 bit that no decoder reads.
    const long end = node_is_leaf(root) || count == 0 ? 0 : static_cast<long>(reference.size());
    for (int engine = 0; engine < 4; ++engine) {
        FILE* in = stream_from(reference);
        stream_guard in_guard(in);
        FILE* out = empty_stream();
        stream_guard out_guard(out);
        const std::string name = ENGINES[engine];
        require(decode_with(engine, bits, in, out, root, count, dec) == RC_OK, name + " decoder succeeds");
        require(contents(out) == data, name + " decoder gives the data back");
        require(ftell(in) == end, name + " decoder stops right after the last byte holding a code bit");
    }
    return 0;
}
