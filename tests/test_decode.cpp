// The data section reader: exact output and stream position for hand-built
// trees, its failures, and round trips through the encoder with trees built
// from real counts.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "bintree.h"
#include "bufferio.h"
#include "code_tree.h"
#include "decode.h"
#include "encode.h"
#include "result.h"
#include "code_trees.h"
#include "test_support.h"

namespace kelb {
namespace {

using namespace kelb::test;

using decode_fn = int (*)(bit_stream&, FILE*, FILE*, tree_node*, uint32_t);

// What one decoder call leaves behind; bytes holds whatever was written, also when rc reports a
// failure.
struct decoded {
    int rc;
    std::string bytes;
    long in_pos; // where the compressed stream was left
};

// Runs fn over data from position 0 of a fresh input stream into a fresh output stream. The tree
// stays the caller's. The bit stream is passed in rather than made here, so that a caller can run
// several decodes on the same one.
decoded run_decoder(decode_fn fn, bit_stream& bits, tree_node* tree, const std::string& data,
                    uint32_t count)
{
    FILE* in = file_with(data);
    FILE* out = kelb::test::temp_stream();
    int rc = fn(bits, in, out, tree, count);
    // The input position has to be taken here, before the stream is closed.
    decoded result{rc, {}, std::ftell(in)};
    result.bytes = read_all(out);
    std::fclose(in);
    std::fclose(out);
    return result;
}

class DecodeData : public ::testing::TestWithParam<decode_fn> {
protected:
    // Shared by all the runs within one test, so a decoder that left its pass open would make a
    // later run on it fail.
    bit_stream bits; // the job's bit stream
};

// The cast picks the overload of decode_data without options. The test names depend on the order
// of the values: index 0 must stay the simple decoder.
INSTANTIATE_TEST_SUITE_P(BothPaths, DecodeData,
                         ::testing::Values(&decode_data_simple, static_cast<decode_fn>(&decode_data)),
                         [](const auto& info) { return info.index == 0 ? "simple" : "public"; });

// The codes are x = 0, y = 10 and z = 11. So 0x58, the bits 0 10 11 0 00, gives "xyzx" and two
// fill bits; with count 6 those two bits are taken as codes as well and give two more x.
TEST_P(DecodeData, DecodesExactlyCountBytesAndStopsAfterTheLastByteUsed)
{
    // expected is what must have been written even when rc is a failure. An in_pos of -1 means
    // that the position is not checked, as in the rows where the data runs out.
    struct example {
        const char* what;
        std::string data;
        uint32_t count;
        int rc;
        std::string expected;
        long in_pos;
    };
    // 2048 zero bytes are 16384 one-bit codes for x, so whatever a row appends starts exactly at
    // the next block.
    const std::string block(2048, '\0');
    const example examples[] = {
        {"0x58 and 4 bytes", "\x58\xaa\xbb", 4, RC_OK, "xyzx", 1},
        {"0x58 and 3 bytes", "\x58\xaa\xbb", 3, RC_OK, "xyz", 1},
        {"the fill bits decode too", "\x58", 6, RC_OK, "xyzxxx", 1},
        {"a seventh byte finds no bit", "\x58", 7, RC_IO_ERROR, "xyzxxx", -1},
        {"count 0 takes no bit", "\x58", 0, RC_OK, "", 0},
        {"no data at all", "", 1, RC_IO_ERROR, "", -1},
        {"codes ending exactly at a block's end", block + "\xff\xff", 16384, RC_OK,
         std::string(16384, 'x'), 2048},
        {"codes running two bits into the next block", block + "\xc0\xff", 16385, RC_OK,
         std::string(16384, 'x') + "z", 2049},
        // A writer fills the last byte up with 0 bits: any other bit there
        // is damage, found once the bytes before it are out.
        {"a 1 among the fill bits", "\x59", 4, RC_BAD_FORMAT, "xyzx", 1},
        {"fill bits that would decode", "\x5c", 3, RC_BAD_FORMAT, "xyz", 1},
        {"a 1 after codes ending in the next block", block + "\xe0", 16385, RC_BAD_FORMAT,
         std::string(16384, 'x') + "z", 2049},
    };
    for (const auto& ex : examples) {
        SCOPED_TRACE(ex.what);
        tree_ptr tree(xyz_tree());
        decoded got = run_decoder(GetParam(), bits, tree.get(), ex.data, ex.count);
        EXPECT_EQ(got.rc, ex.rc);
        EXPECT_EQ(got.bytes, ex.expected);
        if (ex.in_pos >= 0) {
            EXPECT_EQ(got.in_pos, ex.in_pos);
        }
    }
}

TEST_P(DecodeData, OneLeafAndEmptyTreesReadNothing)
{
    // The input is empty, so taking even one bit would show up as RC_IO_ERROR.
    tree_ptr one(leaf('a'));
    decoded got = run_decoder(GetParam(), bits, one.get(), "", 3);
    EXPECT_EQ(got.rc, RC_OK);
    EXPECT_EQ(got.bytes, "aaa");
    EXPECT_EQ(got.in_pos, 0);

    got = run_decoder(GetParam(), bits, one.get(), "\xff", 0);
    EXPECT_EQ(got.rc, RC_OK);
    EXPECT_EQ(got.bytes, "");

    // A null tree is no error: with count 5 the result is still RC_OK and no bytes.
    got = run_decoder(GetParam(), bits, nullptr, "\xff", 5);
    EXPECT_EQ(got.rc, RC_OK);
    EXPECT_EQ(got.bytes, "");
    EXPECT_EQ(got.in_pos, 0);
}

TEST_P(DecodeData, RefusesAMissingChildAndAFailedWrite)
{
    // The right child of the root has a left child only: the code 11 leads
    // nowhere.
    tree_node* half = node_set_left(node_new(1), leaf('y'));
    tree_ptr broken(inner(2, leaf('x'), half));
    decoded got = run_decoder(GetParam(), bits, broken.get(), "\x2c", 4);
    EXPECT_EQ(got.rc, RC_BAD_FORMAT);
    EXPECT_EQ(got.bytes, "xxy"); // 0 0 10, then 11 leads nowhere

    // An output that refuses bytes, for both tree shapes.
    tree_ptr xyz(xyz_tree());
    tree_ptr one(leaf('a'));
    // The two trees write on different paths, one after reading codes and one without reading.
    // Both use the same bit stream, so the first failure must not block the second run.
    for (tree_node* tree : {xyz.get(), one.get()}) {
        FILE* in = file_with("\x58");
        // Opened for reading only, so that every write fails.
        FILE* out = std::fopen(kelb::test::NULL_DEVICE, "rb");
        ASSERT_NE(out, nullptr);
        // A failed write gives the same code as a missing child, so rc alone does not tell the two
        // apart.
        EXPECT_EQ(GetParam()(bits, in, out, tree, 4), RC_BAD_FORMAT);
        std::fclose(in);
        std::fclose(out);
    }
}

TEST_P(DecodeData, LeavesTheBitStreamFreeAfterAFailure)
{
    tree_ptr tree(xyz_tree());
    decoded got = run_decoder(GetParam(), bits, tree.get(), "", 1);
    ASSERT_EQ(got.rc, RC_IO_ERROR);
    FILE* f = file_with("\x80");
    // A pass still open from the failed run would make this call fail. The bit read next must be
    // the first of the new file, the 1 at the top of 0x80.
    ASSERT_EQ(bits.bio_set_mode(f, BIO_READ), RC_OK);
    EXPECT_EQ(bits.bio_get_bit(), 1);
    EXPECT_EQ(bits.bio_set_mode(f, BIO_READ_END), RC_OK);
    std::fclose(f);
}

// Round trips through trees that build_code_tree makes from the data's own
// counts, with the bytes of the two engines compared as well.
std::string encode_with(int (*fn)(bit_stream&, FILE*, FILE*, tree_node*, uint32_t),
                        tree_node* tree, const std::string& input)
{
    FILE* in = file_with(input);
    FILE* out = kelb::test::temp_stream();
    bit_stream bits;
    // EXPECT and not ASSERT, because ASSERT can only be used in functions that return void.
    EXPECT_EQ(fn(bits, in, out, tree, static_cast<uint32_t>(input.size())), RC_OK);
    std::string bytes = read_all(out);
    std::fclose(in);
    std::fclose(out);
    return bytes;
}

std::string fibonacci_data(int symbols, uint32_t seed)
{
    // Counts 1, 1, 2, 3, 5, ...: the tree becomes a spine, and the rarest
    // byte's code is symbols - 1 bits long.
    std::string data;
    uint64_t a = 1, b = 1;
    for (int s = 0; s < symbols; ++s) {
        // The byte values stay distinct for up to 256 symbols, as 7 and 256 have no common factor;
        // a repeated value would merge two counts and spoil the spine.
        data.append(static_cast<size_t>(a), static_cast<char>(s * 7 + 3));
        uint64_t next = a + b;
        a = b;
        b = next;
    }
    // Shuffling leaves the counts, and with them the tree, unchanged, but scatters the long codes
    // among the short ones.
    std::mt19937 rng(seed);
    std::shuffle(data.begin(), data.end(), rng);
    return data;
}

std::string random_data(size_t len, uint32_t seed, int alphabet)
{
    std::mt19937 rng(seed);
    // Both bounds are inclusive: an alphabet of 256 gives 0 to 255, every byte value.
    std::uniform_int_distribution<int> dist(0, alphabet - 1);
    std::string data(len, '\0');
    for (char& c : data)
        c = static_cast<char>(dist(rng));
    return data;
}

// Length of the longest code, counted in edges from the root, so a lone leaf gives 0. It has no
// test for null and is meant for trees whose inner nodes have both children.
int deepest_leaf(const tree_node* node)
{
    if (node_is_leaf(node))
        return 0;
    return 1 + std::max(deepest_leaf(node_left(node)), deepest_leaf(node_right(node)));
}

TEST(CodecRoundTrip, EveryStyleRestoresTheInputAndBothEnginesAgree)
{
    struct sample {
        const char* what;
        std::string data;
        // Guards the skewed sample: it fails if the tree turns out shallower than the long codes
        // it is there to test. The default 0 lets any tree pass.
        int min_depth = 0;
    };
    const sample samples[] = {
        {"one byte", "a"},
        {"one byte value", std::string(5000, 'q')},
        {"tiny text", "abracadabra"},
        {"all byte values", random_data(70000, 1, 256)},
        {"few byte values", random_data(2047, 2, 5)},
        {"one block", random_data(2048, 3, 256)},
        {"one block and a byte", random_data(2049, 4, 3)},
        {"skewed: codes of 30 bits and more", fibonacci_data(31, 5), 30},
    };
    for (const auto& s : samples) {
        byte_counts counts{};
        // Read as unsigned char, since a plain char may be negative for bytes above 127 and would
        // index outside the counts.
        for (unsigned char c : s.data)
            ++counts[c];
        for (int style : {MAX_SIZE, SAVED_SIZE, AUTO_SIZE}) {
            SCOPED_TRACE(std::string(s.what) + ", style " + std::to_string(style));
            int rc = -1;
            int leaves = 0;
            tree_ptr tree(build_code_tree(counts, style, rc, leaves));
            ASSERT_EQ(rc, RC_OK);
            EXPECT_GE(deepest_leaf(tree.get()), s.min_depth);
            std::string simple = encode_with(&encode_data_simple, tree.get(), s.data);
            std::string fast = encode_with(&encode_data, tree.get(), s.data);
            // Once both encoders agree, one section is enough to test both decoders. A mismatch
            // ends the test here.
            ASSERT_EQ(simple, fast);
            for (decode_fn fn : {&decode_data_simple, &decode_data}) {
                std::string tail = "\x5a\xa5"; // must stay unread
                bit_stream bits;
                decoded got = run_decoder(fn, bits, tree.get(), simple + tail,
                                          static_cast<uint32_t>(s.data.size()));
                EXPECT_EQ(got.rc, RC_OK);
                // Compared inside EXPECT_TRUE so that a failure does not print the data, which for
                // the skewed sample is over 3 million bytes.
                EXPECT_TRUE(got.bytes == s.data);
                // A one-leaf tree is decoded without reading, which leaves the position at 0, so
                // only larger trees must stop right before the tail.
                if (leaves > 1) {
                    EXPECT_EQ(got.in_pos, static_cast<long>(simple.size()));
                }
            }
        }
    }
}

} // namespace
} // namespace kelb
