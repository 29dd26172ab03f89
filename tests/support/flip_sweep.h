// A sweep of single-bit flips over the data section of a compressed text,
// each restored by the file job: what the end-of-data checks catch of a
// damaged file, and that a refusal leaves nothing behind.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "bintree.h"
#include "cause.h"
#include "header.h"
#include "tree_io.h"
#include "code_trees.h"
#include "test_support.h"

#include <kelb/kelb.h>

namespace kelb::test {

// A real text of some tens of kilobytes: the project's README, read where
// the build found it; empty when it cannot be read there.
inline std::string sample_text()
{
    return read_file(KELB_SAMPLE_TEXT);
}

struct flip_counts {
    uint64_t flips = 0;
    uint64_t refused = 0;
    uint64_t refused_for_fill = 0; // refused only by the check of the fill bits
    uint64_t remarked = 0;         // restored, with bytes after the data left unread
};

// Flips every stride-th bit of the data section of text compressed under
// the stored name "r.txt", in the current folder (which must hold nothing
// else), and restores each file with the file job: a refusal must leave the
// folder as it was, and a restored file must have a data section whose
// bits after its last code are 0.
inline flip_counts flip_sweep(const std::string& text, uint64_t stride)
{
    flip_counts counts;
    write_file("r.txt", text);
    kelb_compressor* c = kelb_compressor_create(1);
    EXPECT_EQ(kelb_compress_file(c, "r.txt", "r.kel", KELB_STYLE_DEFAULT, nullptr), KELB_OK);
    kelb_compressor_free(c);
    const std::string kel = read_file("r.kel");
    std::remove("r.txt");
    std::remove("r.kel");

    file_header header{};
    header.tree = node_null();
    size_t front_len = 0;
    EXPECT_EQ(read_front(reinterpret_cast<const uint8_t*>(kel.data()), kel.size(), header, front_len),
              RC_OK);
    tree_ptr tree(header.tree);
    if (tree == nullptr)
        return counts;

    kelb_expander* e = kelb_expander_create(1);
    const std::vector<std::string> before{"s.kel"};
    for (uint64_t bit = uint64_t{front_len} * 8; bit < uint64_t{kel.size()} * 8; bit += stride) {
        std::string flipped = kel;
        flipped[bit / 8] = static_cast<char>(flipped[bit / 8] ^ (0x80 >> (bit % 8)));
        write_file("s.kel", flipped);
        ++counts.flips;
        const int rc = kelb_expand_file(e, "s.kel", nullptr);
        const kelb_error* why = kelb_expander_last_error(e);
        if (rc != KELB_OK) {
            ++counts.refused;
            if (std::string(why->reason) == DAMAGED_FILL_REASON)
                ++counts.refused_for_fill;
            EXPECT_EQ(list_dir("."), before) << "bit " << bit << ": a refusal leaves nothing behind";
            continue;
        }
        if (why->reason[0] != '\0')
            ++counts.remarked;
        const std::string restored = read_file("r.txt");
        EXPECT_EQ(restored.size(), text.size());
        const uint64_t end = uint64_t{front_len} * 8 + coded_bits(tree.get(), restored);
        for (uint64_t b = end; b % 8 != 0; ++b)
            EXPECT_EQ(static_cast<unsigned char>(flipped[b / 8]) & (0x80 >> (b % 8)), 0)
                << "bit " << bit << ": a restore with a 1 after the last code";
        std::remove("r.txt");
    }
    kelb_expander_free(e);
    std::remove("s.kel");
    return counts;
}

inline void print_counts(const flip_counts& c)
{
    const double flips = c.flips > 0 ? static_cast<double>(c.flips) : 1.0;
    std::printf("[   INFO   ] %llu flips: %.1f%% refused (%.1f%% by the fill bits alone, %.1f%% without "
                "them); %.1f%% restored with bytes after the data\n",
                static_cast<unsigned long long>(c.flips), 100.0 * static_cast<double>(c.refused) / flips,
                100.0 * static_cast<double>(c.refused_for_fill) / flips,
                100.0 * static_cast<double>(c.refused - c.refused_for_fill) / flips,
                100.0 * static_cast<double>(c.remarked) / flips);
}

} // namespace kelb::test
