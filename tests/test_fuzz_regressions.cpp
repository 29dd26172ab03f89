// Inputs the fuzz targets found, kept as unit tests so that the normal suite
// (no sanitizer, no fuzzer) holds the mended behaviour too. Each names what
// broke.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "bintree.h"
#include "decode.h"
#include "engine/decode_fast.h"
#include "encode.h"
#include "engine/encode_fast.h"
#include "result.h"
#include "test_support.h"

namespace kelb {
namespace {

struct file_closer {
    void operator()(FILE* f) const { fclose(f); }
};
using file_ptr = std::unique_ptr<FILE, file_closer>;

file_ptr stream_of(const std::string& bytes)
{
    file_ptr f(kelb::test::temp_stream());
    if (f) {
        fwrite(bytes.data(), 1, bytes.size(), f.get());
        rewind(f.get());
    }
    return f;
}

std::string all_of(FILE* f)
{
    std::string bytes;
    rewind(f);
    int c;
    while ((c = fgetc(f)) != EOF)
        bytes.push_back(static_cast<char>(c));
    return bytes;
}

// Leaf v hangs at depth v + 1 on the left of a chain of inner nodes, so its
// code is v one bits and a zero; the last leaf ends the chain on the right.
tree_ptr chain_tree(int leaves)
{
    tree_node* bottom = node_new(leaves - 1);
    for (int v = leaves - 2; v >= 0; --v) {
        tree_node* inner = node_new(v + 1);
        node_set_left(inner, node_new(v));
        node_set_right(inner, bottom);
        bottom = inner;
    }
    return tree_ptr(bottom);
}

using engine = int (*)(bit_stream&, FILE*, FILE*, tree_node*, uint32_t);

std::string run(engine e, tree_node* tree, const std::string& input, size_t count)
{
    file_ptr in = stream_of(input);
    file_ptr out(kelb::test::temp_stream());
    if (!in || !out)
        return "no stream";
    bit_stream bits;
    int rc = e(bits, in.get(), out.get(), tree, static_cast<uint32_t>(count));
    if (rc != RC_OK)
        return "rc " + std::to_string(rc);
    return all_of(out.get());
}

int fast_encode_split(bit_stream& bits, FILE* in, FILE* out, tree_node* tree, uint32_t count)
{
    encode_options options;
    options.threads = 3;
    options.chunk_size = 2;
    return encode_data(bits, in, out, tree, count, options);
}

int fast_decode_split(bit_stream& bits, FILE* in, FILE* out, tree_node* tree, uint32_t count)
{
    decode_options options;
    options.threads = 3;
    options.chunk_size = 8;
    return decode_data(bits, in, out, tree, count, options);
}

// A code that fills the fast encoder's 64-bit accumulator exactly (7 bits
// pending, then a code of 57 bits) made it shift by the accumulator's full
// width: undefined, and on x86 the old bits stayed and spoilt the next code.
// Such codes need byte counts beyond 32 bits, so only a crafted tree has
// them; the engines still owe the plain walk's bytes for every tree.
TEST(FuzzRegressions, CodesThatFillTheAccumulatorExactly)
{
    tree_ptr tree = chain_tree(80);
    const std::vector<std::string> inputs = {
        std::string{6, 56, 0},            // 7 pending bits, then 57
        std::string{6, 56, 56, 6, 56, 3}, // again after a full word
        std::string{0, 62, 56, 1, 63},    // 1 + 63, then 57 after 0 pending
        std::string{55, 56, 57, 79, 78},  // lengths around the fast limit
    };
    for (const std::string& input : inputs) {
        SCOPED_TRACE(::testing::PrintToString(std::vector<int>(input.begin(), input.end())));
        const size_t n = input.size();
        const std::string packed = run(encode_data_simple, tree.get(), input, n);
        ASSERT_GT(packed.size(), 0u);
        EXPECT_EQ(run(encode_data, tree.get(), input, n), packed);
        EXPECT_EQ(run(fast_encode_split, tree.get(), input, n), packed);
        EXPECT_EQ(run(decode_data_simple, tree.get(), packed, n), input);
        EXPECT_EQ(run(decode_data, tree.get(), packed, n), input);
        EXPECT_EQ(run(fast_decode_split, tree.get(), packed, n), input);
    }
}

} // namespace
} // namespace kelb
