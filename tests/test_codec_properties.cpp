// Properties of the whole coding core on random inputs, under every tree
// style: header and tree written by the counting step, the data section by
// the straightforward encoder, read back and decoded again. The data section
// must be exactly the codes of the input bytes, end to end, padded to a byte;
// decoding must give the input back and stop right behind the data section.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "bintree.h"
#include "bufferio.h"
#include "code_tree.h"
#include "decode.h"
#include "encode.h"
#include "header.h"
#include "result.h"
#include "tree_io.h"
#include "code_trees.h"
#include "test_support.h"

namespace kelb {
namespace {

using namespace kelb::test;

std::string read_from(FILE* f, long pos)
{
    std::fflush(f);
    std::fseek(f, pos, SEEK_SET);
    std::string bytes;
    int c;
    while ((c = std::fgetc(f)) != EOF)
        bytes.push_back(static_cast<char>(c));
    return bytes;
}

// The code of every leaf as a string of '0' and '1', read off the tree from
// the root down. A tree that is one leaf gives its byte the code "0".
std::vector<std::string> codes_of(const tree_node* root)
{
    std::vector<std::string> codes(256);
    if (node_is_null(root))
        return codes;
    if (node_is_leaf(root)) {
        codes[node_value(root)] = "0";
        return codes;
    }
    std::function<void(const tree_node*, std::string&)> walk = [&](const tree_node* node,
                                                                   std::string& path) {
        if (node_is_leaf(node)) {
            codes[node_value(node)] = path;
            return;
        }
        path.push_back('0');
        walk(node_left(node), path);
        path.back() = '1';
        walk(node_right(node), path);
        path.pop_back();
    };
    std::string path;
    walk(root, path);
    return codes;
}

// The expected data section: the codes one after another, packed most
// significant bit first, the last byte filled with 0 bits.
std::string pack(const std::string& input, const std::vector<std::string>& codes,
                 uint64_t& total_bits)
{
    std::string bits;
    for (unsigned char c : input)
        bits += codes[c];
    total_bits = bits.size();
    std::string out((bits.size() + 7) / 8, '\0');
    for (size_t i = 0; i < bits.size(); ++i)
        if (bits[i] == '1')
            out[i / 8] = static_cast<char>(out[i / 8] | (0x80 >> (i % 8)));
    return out;
}

struct sample {
    std::string what;
    std::string data;
};

// Uniform, skewed and nearly-constant inputs of random lengths, some across
// the bit stream's block boundaries, with alphabets from 1 to 256 values.
std::vector<sample> random_samples()
{
    std::vector<sample> samples;
    samples.push_back({"empty", ""});
    samples.push_back({"one byte", "\x7f"});
    std::mt19937 rng(20261222);
    const int alphabets[] = {1, 2, 3, 7, 40, 256};
    for (int round = 0; round < 36; ++round) {
        const int alphabet = alphabets[round % 6];
        const size_t len = round % 4 == 3 ? 2040 + rng() % 30 : 1 + rng() % 9000;
        const int kind = (round / 6) % 3;
        std::string data(len, '\0');
        // Byte values spread over the whole range, not just 0..alphabet-1.
        const unsigned base = rng() % 256;
        std::geometric_distribution<int> skew(0.3);
        for (char& c : data) {
            int pick = kind == 0   ? static_cast<int>(rng() % alphabet)
                       : kind == 1 ? std::min(skew(rng), alphabet - 1)
                                   : (rng() % 50 == 0 ? static_cast<int>(rng() % alphabet) : 0);
            c = static_cast<char>((base + static_cast<unsigned>(pick) * 37u) & 0xFF);
        }
        samples.push_back({"round " + std::to_string(round) + ", " + std::to_string(len) +
                               " bytes of " + std::to_string(alphabet) + " values, kind " +
                               std::to_string(kind),
                           data});
    }
    return samples;
}

class CodecProperties : public ::testing::Test {
protected:
    // The bit stream of the job under test; each test has its own.
    bit_stream bits;
};

TEST_F(CodecProperties, DataSectionIsTheCodesAndDecodesToTheInput)
{
    for (const sample& s : random_samples()) {
        for (int style : {MAX_SIZE, SAVED_SIZE, AUTO_SIZE}) {
            SCOPED_TRACE(s.what + ", style " + std::to_string(style));
            FILE* in = file_with(s.data);
            FILE* packed = kelb::test::temp_stream();
            ASSERT_NE(packed, nullptr);

            file_header h;
            std::memset(&h, 0, sizeof h);
            h.style = static_cast<int8_t>(style);
            h.n = 1;
            h.name[0] = 'p';
            h.size = static_cast<uint32_t>(s.data.size());
            h.tree = node_null();
            ASSERT_EQ(analyse_and_write_header(bits, in, packed, h), RC_OK);
            tree_ptr tree(h.tree);
            const long data_start = std::ftell(packed);

            std::rewind(in);
            ASSERT_EQ(encode_data_simple(bits, in, packed, tree.get(), h.size), RC_OK);
            const std::string section = read_from(packed, data_start);

            uint64_t total_bits = 0;
            const std::string want = pack(s.data, codes_of(tree.get()), total_bits);
            EXPECT_EQ(section.size(), (total_bits + 7) / 8);
            EXPECT_TRUE(section == want) << "data section differs from the codes";

            // Back: header and tree, then exactly size bytes, the stream left
            // right behind the data section (a tree of one leaf reads none).
            std::rewind(packed);
            file_header back;
            std::memset(&back, 0, sizeof back);
            back.tree = node_null();
            ASSERT_EQ(read_header_and_tree(bits, packed, back), RC_OK);
            tree_ptr read(back.tree);
            EXPECT_EQ(std::ftell(packed), data_start);
            FILE* restored = kelb::test::temp_stream();
            ASSERT_NE(restored, nullptr);
            EXPECT_EQ(decode_data_simple(bits, packed, restored, read.get(), back.size), RC_OK);
            const long data_end = node_is_leaf(read.get()) ? data_start
                                                            : data_start +
                                                                  static_cast<long>(section.size());
            EXPECT_EQ(std::ftell(packed), data_end);
            EXPECT_TRUE(read_from(restored, 0) == s.data) << "decoded bytes differ";

            std::fclose(restored);
            std::fclose(packed);
            std::fclose(in);
        }
    }
}

// The public entries run the fast engines; on the same inputs they must write
// the same data section and restore the same bytes from the same place.
TEST_F(CodecProperties, PublicEntriesAgreeWithTheStraightforwardPaths)
{
    for (const sample& s : random_samples()) {
        for (int style : {MAX_SIZE, SAVED_SIZE, AUTO_SIZE}) {
            SCOPED_TRACE(s.what + ", style " + std::to_string(style));
            byte_counts counts{};
            for (unsigned char c : s.data)
                ++counts[c];
            int rc = -1;
            int leaves = 0;
            tree_ptr tree(build_code_tree(counts, style, rc, leaves));
            ASSERT_EQ(rc, RC_OK);
            const uint32_t size = static_cast<uint32_t>(s.data.size());

            std::string section[2];
            int (*const encoders[2])(bit_stream&, FILE*, FILE*, tree_node*, uint32_t) = {
                &encode_data_simple, &encode_data};
            for (int e = 0; e < 2; ++e) {
                FILE* in = file_with(s.data);
                FILE* out = kelb::test::temp_stream();
                EXPECT_EQ(encoders[e](bits, in, out, tree.get(), size), RC_OK) << e;
                section[e] = read_from(out, 0);
                std::fclose(out);
                std::fclose(in);
            }
            EXPECT_TRUE(section[0] == section[1]) << "encoders differ";

            const std::string tail = "\xa5\x5a";
            int (*const decoders[2])(bit_stream&, FILE*, FILE*, tree_node*, uint32_t) = {
                &decode_data_simple, &decode_data};
            for (int d = 0; d < 2; ++d) {
                FILE* in = file_with(section[0] + tail);
                FILE* out = kelb::test::temp_stream();
                EXPECT_EQ(decoders[d](bits, in, out, tree.get(), size), RC_OK) << d;
                const long end = leaves > 1 ? static_cast<long>(section[0].size()) : 0;
                EXPECT_EQ(std::ftell(in), end) << d;
                EXPECT_TRUE(read_from(out, 0) == s.data) << "decoder " << d;
                std::fclose(out);
                std::fclose(in);
            }
        }
    }
}

} // namespace
} // namespace kelb
