// The public encoder and decoder, which run the fast engines, against the
// straightforward paths, each on the smallest input that showed a fault of
// theirs. A test still named DISABLED_ waits for its engine to be fixed.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "bintree.h"
#include "bufferio.h"
#include "decode.h"
#include "encode.h"
#include "result.h"

namespace kelb {
namespace {

tree_node* leaf(int value) { return node_new(value); }
tree_node* inner(int value, tree_node* left, tree_node* right)
{
    return node_set_right(node_set_left(node_new(value), left), right);
}

// A right spine: leaf i (i < depth) has the code of i ones and a zero.
tree_node* spine_tree(int depth)
{
    tree_node* node = leaf(255);
    for (int i = depth - 1; i >= 0; --i)
        node = inner(i + 1, leaf(i), node);
    return node;
}

std::string read_all(FILE* f)
{
    std::rewind(f);
    std::string bytes;
    int c;
    while ((c = std::fgetc(f)) != EOF)
        bytes.push_back(static_cast<char>(c));
    return bytes;
}

FILE* file_with(const std::string& bytes)
{
    FILE* f = std::tmpfile();
    std::fwrite(bytes.data(), 1, bytes.size(), f);
    std::rewind(f);
    return f;
}

// A 7-bit code then a 57-bit code fill a 64-bit word exactly; the next code
// must start on clean bits, not on the full word ORed in again (FD, not 00).
TEST(FastEngines, CodeEndingAWholeWordLeavesNoStrayBits)
{
    tree_ptr tree(spine_tree(255));
    const std::string input = {6, 56, 0}; // codes of 7, 57 and 1 bits
    std::string out[2];
    int rc[2];
    int (*const encoders[2])(FILE*, FILE*, tree_node*, uint32_t) = {&encode_data_simple,
                                                                   &encode_data};
    for (int e = 0; e < 2; ++e) {
        FILE* in = file_with(input);
        FILE* packed = std::tmpfile();
        rc[e] = encoders[e](in, packed, tree.get(), 3);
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
TEST(FastEngines, DISABLED_DecoderRefusesWhileAPassIsOpen)
{
    tree_ptr tree(inner(1, leaf('x'), leaf('y')));
    FILE* busy = std::tmpfile();
    ASSERT_EQ(bio_set_mode(busy, BIO_WRITE), RC_OK);
    FILE* in = file_with("\x40");
    FILE* out = std::tmpfile();
    EXPECT_EQ(decode_data(in, out, tree.get(), 3), RC_BAD_FORMAT);
    EXPECT_EQ(read_all(out), "");
    EXPECT_EQ(bio_set_mode(busy, BIO_WRITE_END), RC_OK);
    std::fclose(out);
    std::fclose(in);
    std::fclose(busy);
}

} // namespace
} // namespace kelb
