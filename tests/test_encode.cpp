// The data section writer: exact bytes for hand-built trees, the failure
// cases, and the public entry agreeing with the straightforward path.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "bintree.h"
#include "bufferio.h"
#include "encode.h"
#include "result.h"
#include "code_trees.h"
#include "test_support.h"

namespace kelb {
namespace {

using namespace kelb::test;

using encode_fn = int (*)(bit_stream&, FILE*, FILE*, tree_node*, uint32_t);

// What one encoder call leaves behind: its return code and everything in the output stream, so a
// failing call can be checked for the bytes it wrote before it gave up.
struct encoded {
    int rc;
    std::string bytes;
};

// Both streams are temporary and closed here, while bits and tree stay the caller's. The input is
// rewound after filling so the encoder reads from its first byte; the output is not, so codes land
// after the prefix, and the returned bytes begin with that prefix.
encoded run_encoder(encode_fn fn, bit_stream& bits, tree_node* tree, const std::string& input, uint32_t count,
                    const std::string& prefix = {})
{
    FILE* in = kelb::test::temp_stream();
    FILE* out = kelb::test::temp_stream();
    std::fwrite(input.data(), 1, input.size(), in);
    std::rewind(in);
    std::fwrite(prefix.data(), 1, prefix.size(), out);
    int rc = fn(bits, in, out, tree, count);
    encoded result{rc, read_all(out)};
    std::fclose(in);
    std::fclose(out);
    return result;
}

class EncodeData : public ::testing::TestWithParam<encode_fn> {
protected:
    // Each test gets a new fixture and so a new stream, but the examples looped over inside one
    // test share it. A pass left open by one example would therefore make the next one fail.
    bit_stream bits; // the job's bit stream
};

// The cast picks the encode_data overload that has the encode_fn signature, since the bare name is
// ambiguous in a list of values. The name generator depends on the order here: index 0 is the
// simple path.
INSTANTIATE_TEST_SUITE_P(BothPaths, EncodeData,
                         ::testing::Values(&encode_data_simple, static_cast<encode_fn>(&encode_data)),
                         [](const auto& info) { return info.index == 0 ? "simple" : "public"; });

TEST_P(EncodeData, WritesTheCodesOfHandBuiltTrees)
{
    struct example {
        const char* what;
        // A maker rather than a tree, so each example builds its own when its turn comes and
        // tree_ptr frees it at the end of that turn.
        tree_node* (*make)();
        std::string input;
        std::string expected;
    };
    // Expected values holding zero bytes are built with a length, because a literal would stop at
    // the first one. In spine_tree(11), byte 10 is ten ones and a zero: 11111111 110 plus five
    // fill bits gives FF C0. Byte 255 is eleven ones, which gives FF E0.
    const example examples[] = {
        {"x y z x: bits 0 10 11 0 then two fill bits", xyz_tree, "xyzx", "\x58"},
        {"nine bytes of a one-leaf tree are nine 0 bits", [] { return leaf('a'); },
         std::string(9, 'a'), std::string(2, '\0')},
        {"an 11-bit code: one byte group, then three bits", [] { return spine_tree(11); },
         std::string(1, '\x0a'), "\xff\xc0"},
        {"an 11-bit code of all ones", [] { return spine_tree(11); }, "\xff", "\xff\xe0"},
        {"a 255-bit code: 31 byte groups and seven bits", [] { return spine_tree(255); },
         "\xff", std::string(31, '\xff') + "\xfe"},
        {"a code of exactly 16 bits ends on a byte", [] { return spine_tree(16); }, "\xff",
         "\xff\xff"},
        {"16384 one-bit codes fill exactly one block", xyz_tree, std::string(16384, 'x'),
         std::string(2048, '\0')},
        {"one more bit starts a new block", xyz_tree, std::string(16384, 'x') + "z",
         std::string(2048, '\0') + "\xc0"},
    };
    for (const auto& ex : examples) {
        SCOPED_TRACE(ex.what);
        tree_ptr tree(ex.make());
        encoded got = run_encoder(GetParam(), bits, tree.get(), ex.input,
                                  static_cast<uint32_t>(ex.input.size()));
        EXPECT_EQ(got.rc, RC_OK);
        EXPECT_EQ(got.bytes, ex.expected);
    }
}

TEST_P(EncodeData, CountZeroWritesNothingAndIgnoresTheTree)
{
    // A null tree is acceptable only because the count is 0; the three input bytes are there to
    // show that the count, not the stream's length, decides how much is encoded.
    encoded got = run_encoder(GetParam(), bits, nullptr, "abc", 0);
    EXPECT_EQ(got.rc, RC_OK);
    EXPECT_EQ(got.bytes, "");
}

TEST_P(EncodeData, StartsOnAFreshByteAfterAPreviousPass)
{
    tree_ptr tree(xyz_tree());
    FILE* in = kelb::test::temp_stream();
    FILE* out = kelb::test::temp_stream();
    std::fputs("xyzx", in);
    std::rewind(in);
    // A pass that ends inside a byte, as the serialised tree always does.
    ASSERT_EQ(bits.bio_set_mode(out, BIO_WRITE), RC_OK);
    // A single 1 bit is filled up to 80 when the pass ends. The codes of xyzx must then start at
    // the next byte as 58, not continue in the seven fill bits.
    ASSERT_EQ(bits.bio_put_bit(1), 1);
    ASSERT_EQ(bits.bio_set_mode(out, BIO_WRITE_END), RC_OK);
    EXPECT_EQ(GetParam()(bits, in, out, tree.get(), 4), RC_OK);
    EXPECT_EQ(read_all(out), "\x80\x58");
    std::fclose(in);
    std::fclose(out);
}

TEST_P(EncodeData, FailuresKeepTheCodesWrittenSoFarAndFreeTheBitStream)
{
    struct example {
        const char* what;
        std::string input;
        uint32_t count;
        std::string expected;
    };
    // Codes put before the failure are still filled to a byte and written. Two z give 1111, so F0;
    // x and y give 0 10, so 40; with q first there is no code to write, so not even a fill byte
    // appears.
    const example examples[] = {
        {"the input ends before count bytes", "zz", 4, "\xf0"},
        {"a byte without a leaf (input changed after counting)", "xyq", 3, "\x40"},
        {"a byte without a leaf first", "qx", 2, ""},
    };
    for (const auto& ex : examples) {
        SCOPED_TRACE(ex.what);
        tree_ptr tree(xyz_tree());
        encoded got = run_encoder(GetParam(), bits, tree.get(), ex.input, ex.count);
        EXPECT_EQ(got.rc, RC_FAILED);
        EXPECT_EQ(got.bytes, ex.expected);
        // The pass was ended: a new one opens.
        FILE* f = kelb::test::temp_stream();
        EXPECT_EQ(bits.bio_set_mode(f, BIO_WRITE), RC_OK);
        EXPECT_EQ(bits.bio_set_mode(f, BIO_WRITE_END), RC_OK);
        std::fclose(f);
    }
}

TEST_P(EncodeData, FailsWhenAPassIsAlreadyOpen)
{
    tree_ptr tree(xyz_tree());
    FILE* other = kelb::test::temp_stream();
    ASSERT_EQ(bits.bio_set_mode(other, BIO_WRITE), RC_OK);
    // The encoder has to give up before it writes, and must not end the pass it did not open:
    // closing that one on its own stream below still succeeds.
    encoded got = run_encoder(GetParam(), bits, tree.get(), "x", 1);
    EXPECT_EQ(got.rc, RC_FAILED);
    EXPECT_EQ(got.bytes, "");
    EXPECT_EQ(bits.bio_set_mode(other, BIO_WRITE_END), RC_OK);
    std::fclose(other);
}

// The empty tree comes from counting no byte at all. An input whose length
// promised bytes that could not be read (it shrank, or its reads fail) gets
// there with a count above 0: that is a short input, not a crash.
TEST_P(EncodeData, EmptyTreeWithBytesToEncodeFailsLikeAShortInput)
{
    for (const std::string input : {"", "a"}) {
        SCOPED_TRACE("input of " + std::to_string(input.size()) + " bytes");
        // Both inputs are shorter than the count of 3. The one-byte input matters separately,
        // since there a byte can be read but no tree exists to look it up in.
        encoded got = run_encoder(GetParam(), bits, nullptr, input, 3);
        EXPECT_EQ(got.rc, RC_FAILED);
        EXPECT_EQ(got.bytes, "");
        FILE* f = kelb::test::temp_stream();
        EXPECT_EQ(bits.bio_set_mode(f, BIO_WRITE), RC_OK);
        EXPECT_EQ(bits.bio_set_mode(f, BIO_WRITE_END), RC_OK);
        std::fclose(f);
    }
}

TEST(CollectLeaves, FillsOneEntryPerLeafAndNothingElse)
{
    tree_ptr tree(spine_tree(255));
    // Starts out all null, which is what lets a null entry mean that a byte has no leaf. The
    // entries point into the tree, so the tree has to outlive the table.
    leaf_table table{};
    collect_leaves(table, tree.get());
    for (int v = 0; v < 256; ++v) {
        ASSERT_NE(table[v], nullptr) << v;
        EXPECT_TRUE(node_is_leaf(table[v]));
        EXPECT_EQ(node_value(table[v]), v);
    }

    tree_ptr small(xyz_tree());
    leaf_table sparse{};
    collect_leaves(sparse, small.get());
    for (int v = 0; v < 256; ++v)
        EXPECT_EQ(sparse[v] != nullptr, v == 'x' || v == 'y' || v == 'z') << v;
    // The entry is the tree's own node, not a copy: y has the code 10, so it is the left child of
    // the root's right child.
    EXPECT_EQ(sparse['y'], node_left(node_right(small.get())));
}

TEST(EncodeSymbol, PutsTheBitsOfOneCodeAndFailsWithoutAPass)
{
    tree_ptr tree(spine_tree(11));
    leaf_table table{};
    collect_leaves(table, tree.get());
    bit_stream bits;
    // Byte 10 does have a leaf in this tree, so the -1 can only come from the missing pass.
    EXPECT_EQ(encode_symbol(bits, 10, table), -1);

    FILE* out = kelb::test::temp_stream();
    ASSERT_EQ(bits.bio_set_mode(out, BIO_WRITE), RC_OK);
    // The three codes take 4, 11 and 1 bits, 16 in all, so the output ends on a byte without fill
    // and the middle code runs across the byte boundary.
    EXPECT_EQ(encode_symbol(bits, 3, table), 1);   // 1110
    EXPECT_EQ(encode_symbol(bits, 255, table), 1); // 11111111111
    EXPECT_EQ(encode_symbol(bits, 0, table), 1);   // 0
    ASSERT_EQ(bits.bio_set_mode(out, BIO_WRITE_END), RC_OK);
    // 1110 1111 1111 111 0 -> EF FE
    EXPECT_EQ(read_all(out), "\xef\xfe");
    std::fclose(out);
}

} // namespace
} // namespace kelb
