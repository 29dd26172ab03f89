// The public encoder and decoder, which run the fast engines, against the
// straightforward paths, each on the smallest input that showed a fault of
// theirs.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "bintree.h"
#include "bufferio.h"
#include "decode.h"
#include "encode.h"
#include "result.h"
#include "code_trees.h"
#include "test_support.h"

namespace kelb {
namespace {

using namespace kelb::test;

// A 7-bit code then a 57-bit code fill a 64-bit word exactly; the next code
// must start on clean bits, not on the full word ORed in again (FD, not 00).
TEST(FastEngines, CodeEndingAWholeWordLeavesNoStrayBits)
{
    tree_ptr tree(spine_tree(255));
    const std::string input = {6, 56, 0}; // codes of 7, 57 and 1 bits
    std::string out[2];
    int rc[2];
    int (*const encoders[2])(bit_stream&, FILE*, FILE*, tree_node*, uint32_t) = {
        &encode_data_simple, &encode_data};
    for (int e = 0; e < 2; ++e) {
        FILE* in = file_with(input);
        FILE* packed = kelb::test::temp_stream();
        bit_stream bits;
        rc[e] = encoders[e](bits, in, packed, tree.get(), 3);
        out[e] = read_all(packed);
        std::fclose(packed);
        std::fclose(in);
    }
    EXPECT_EQ(rc[0], RC_OK);
    EXPECT_EQ(out[0], "\xfd\xff\xff\xff\xff\xff\xff\xfe" + std::string(1, '\0'));
    EXPECT_EQ(rc[1], rc[0]);
    EXPECT_EQ(out[1], out[0]);
}

// The decoder claims the bit stream for its read pass: with another pass
// open it refuses (RC_BAD_FORMAT) and writes nothing. The fast decoder never
// asks the bit stream and decodes anyway.
TEST(FastEngines, DecoderRefusesWhileAPassIsOpen)
{
    tree_ptr tree(inner(1, leaf('x'), leaf('y')));
    FILE* busy = kelb::test::temp_stream();
    bit_stream bits;
    ASSERT_EQ(bits.bio_set_mode(busy, BIO_WRITE), RC_OK);
    FILE* in = file_with("\x40");
    FILE* out = kelb::test::temp_stream();
    EXPECT_EQ(decode_data(bits, in, out, tree.get(), 3), RC_BAD_FORMAT);
    EXPECT_EQ(read_all(out), "");
    EXPECT_EQ(bits.bio_set_mode(busy, BIO_WRITE_END), RC_OK);
    std::fclose(out);
    std::fclose(in);
    std::fclose(busy);
}

} // namespace
} // namespace kelb
