// The program's size limits, through the built program: an original of 4 GiB
// or more cannot be described by the header's 32-bit size and is refused
// before any output exists; expansion work stays proportional to the
// compressed length and the size, whatever the tree and the header claim.
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "file_snapshot.h"
#include "test_support.h"

namespace kelb::test {
namespace {

namespace fs = std::filesystem;

constexpr uint64_t GIB = uint64_t{1} << 30;

// A compressed file under AUTO_SIZE: header, then tree and data as given.
std::string kel_file(const std::string& name, uint32_t size, const std::string& rest)
{
    return header_bytes(3, name, size) + rest;
}

// Bits appended most significant first, as the file format packs them.
struct bit_writer {
    std::string bytes;
    int used = 8;
    void bit(int b)
    {
        if (used == 8) {
            bytes.push_back('\0');
            used = 0;
        }
        if (b)
            bytes.back() = static_cast<char>(bytes.back() | (0x80 >> used));
        ++used;
    }
    void node(bool leaf, int value)
    {
        bit(leaf);
        for (int i = 7; i >= 0; --i)
            bit((value >> i) & 1);
    }
};

// A sparse file: the length is real, the disk blocks are not.
void make_sparse(const std::string& path, uint64_t size)
{
    write_file(path, "");
    fs::resize_file(path, size);
}

TEST(LimitsCli, OriginalsOfFourGibibytesOrMoreAreRefusedBeforeAnyOutput)
{
    struct row {
        uint64_t size;
        std::vector<std::string> args;
    };
    const std::vector<row> rows = {
        {4 * GIB, {"-a", "big.bin"}},
        {4 * GIB, {"-a", "big.bin", "-s1"}},
        {4 * GIB + 1, {"-a", "big.bin", "-s3"}},
        {6 * GIB, {"-a", "big.bin"}},
        // An output that already exists is not emptied either.
        {4 * GIB, {"-a", "big.bin", "-o", "old.kel"}},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(std::to_string(r.size) + " bytes, " + r.args.back());
        temp_dir dir;
        make_sparse(dir.file("big.bin"), r.size);
        write_file(dir.file("old.kel"), "keep me");
        run_result res = run_kelb(dir.path(), r.args);
        EXPECT_EQ(res.status, 4) << res.out;
        EXPECT_EQ(res.out, " kelbrix: file I/O error\n");
        EXPECT_EQ(list_dir(dir.path()), (std::vector<std::string>{"big.bin", "old.kel"}));
        EXPECT_EQ(read_file(dir.file("old.kel")), "keep me");
        EXPECT_EQ(fs::file_size(dir.file("big.bin")), r.size);
    }
}

// The deepest tree a valid file can hold: every inner node has a leaf on its
// left and the rest of the tree on its right, 255 levels down, so the byte
// 255 has a code of 255 one bits. A long run of one bits makes the decoders
// walk the whole depth for every byte.
TEST(LimitsCli, DeepestTreeOverALongDataSectionExpandsCompletely)
{
    bit_writer tree;
    for (int v = 0; v < 255; ++v) {
        tree.node(false, v + 1);
        tree.node(true, v);
    }
    tree.node(true, 255);
    ASSERT_EQ(tree.bytes.size(), 575u);

    const size_t data_len = 1 << 20;
    const uint32_t count = static_cast<uint32_t>(data_len * 8 / 255);
    temp_dir dir;
    write_file(dir.file("deep.kel"), kel_file("deep.out", count, tree.bytes + std::string(data_len, '\xFF')));
    run_result res = run_kelb(dir.path(), {"-e", "deep.kel"});
    EXPECT_EQ(res.status, 0) << res.out;
    EXPECT_EQ(read_file(dir.file("deep.out")), std::string(count, '\xFF'));
}

// Large data sections are decoded in pieces that start at guessed places and
// are kept where they fall into step with the piece before. Here no piece
// ever does: every code is nine one bits, so a piece that starts at a byte
// boundary is out of phase with the true codes for good. The work left over
// must still be done once, not again for every later piece.
TEST(LimitsCli, DataThatNeverFallsIntoStepExpandsCompletely)
{
    bit_writer tree;
    for (int v = 0; v < 9; ++v) {
        tree.node(false, v + 1);
        tree.node(true, v);
    }
    tree.node(true, 9);

    const uint32_t count = 9000000; // beyond the size at which decoding splits
    const std::string data(static_cast<size_t>(count) * 9 / 8, '\xFF');
    temp_dir dir;
    write_file(dir.file("nine.kel"), kel_file("nine.out", count, tree.bytes + data));
    run_result res = run_kelb(dir.path(), {"-e", "nine.kel"});
    EXPECT_EQ(res.status, 0) << res.out;
    EXPECT_EQ(read_file(dir.file("nine.out")), std::string(count, '\x09'));
}

// What the header claims costs no more than what is written or read: a
// one-leaf tree needs no data bits, so a tiny file may rightly ask for many
// bytes; a tree of two leaves asking for 4 GiB - 1 with one data byte stops
// as soon as the bits run out, and the unfinished output goes with it.
TEST(LimitsCli, SizeClaimsCostOnlyWhatTheyProduce)
{
    temp_dir dir;
    const uint32_t sixteen_mib = 16u << 20;
    write_file(dir.file("one.kel"), kel_file("one.out", sixteen_mib, std::string("\xA0\x80", 2)));
    run_result res = run_kelb(dir.path(), {"-e", "one.kel"});
    EXPECT_EQ(res.status, 0) << res.out;
    EXPECT_EQ(read_file(dir.file("one.out")), std::string(sixteen_mib, 'A'));

    // The leaf 'b' on the left, 'a' on the right; data bits 1 1 0 0 0 0 0 0.
    const std::string aab_tree("\x00\xD8\xAC\x20", 4);
    write_file(dir.file("huge.kel"), kel_file("huge.out", UINT32_MAX, aab_tree + "\xC0"));
    res = run_kelb(dir.path(), {"-e", "huge.kel"});
    EXPECT_EQ(res.status, 4) << res.out;
    EXPECT_EQ(res.out, " kelbrix: file I/O error\n");
    EXPECT_FALSE(file_exists(dir.file("huge.out")));
    EXPECT_EQ(list_dir(dir.path()), (std::vector<std::string>{"huge.kel", "one.kel", "one.out"}));
}

} // namespace
} // namespace kelb::test
