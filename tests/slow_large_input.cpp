// Inputs beyond 2 GiB, up to the largest the header can describe: the length
// and the ratio must not pass through signed 32-bit values. Sparse inputs keep
// the disk use down; the restored file is written in full.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "file_snapshot.h"
#include "test_support.h"

namespace kelb::test {
namespace {

namespace fs = std::filesystem;

// One 'x' every 2^27 bytes, zeros elsewhere: two leaves, one bit per byte.
constexpr uint64_t MARK_STEP = uint64_t{1} << 27;

void make_sparse_input(const std::string& path, uint64_t len)
{
    write_file(path, "");
    fs::resize_file(path, len);
    std::fstream f(path, std::ios::in | std::ios::out | std::ios::binary);
    ASSERT_TRUE(f.is_open());
    for (uint64_t at = 0; at < len; at += MARK_STEP) {
        f.seekp(static_cast<std::streamoff>(at));
        f.put('x');
    }
    f.seekp(static_cast<std::streamoff>(len - 1));
    f.put('x');
    f.close();
    ASSERT_FALSE(f.fail());
}

// True when the file is exactly what make_sparse_input wrote.
bool is_sparse_input(const std::string& path, uint64_t len)
{
    if (fs::file_size(path) != len)
        return false;
    FILE* f = std::fopen(path.c_str(), "rb");
    if (f == nullptr)
        return false;
    std::vector<unsigned char> buf(size_t{1} << 20);
    uint64_t at = 0;
    bool same = true;
    size_t got;
    while (same && (got = std::fread(buf.data(), 1, buf.size(), f)) > 0) {
        for (size_t i = 0; i < got; ++i, ++at) {
            bool mark = at % MARK_STEP == 0 || at == len - 1;
            if (buf[i] != (mark ? 'x' : 0)) {
                same = false;
                break;
            }
        }
    }
    std::fclose(f);
    return same && at == len;
}

TEST(LargeInput, CompressesAndExpandsUpToTheLargestStorableLength)
{
    // Just past 2 GiB, where signed 32-bit offsets end; well inside the range
    // that only 64-bit offsets reach on a 32-bit host; the largest.
    for (uint64_t len : {(uint64_t{1} << 31) + 12345, uint64_t{2200} << 20, (uint64_t{1} << 32) - 1}) {
        SCOPED_TRACE(len);
        temp_dir dir;
        make_sparse_input(dir.file("big.bin"), len);

        run_result r = run_kelb(dir.path(), {"-a", "big.bin"});
        ASSERT_EQ(r.status, 0) << r.out;
        uint64_t kel_len = 13 + 7 + 4 + (len + 7) / 8;
        ASSERT_EQ(fs::file_size(dir.file("big.kel")), kel_len);
        char ratio[32];
        std::snprintf(ratio, sizeof ratio, "%0.1f",
                      static_cast<double>(static_cast<float>(
                          static_cast<long double>(kel_len) / static_cast<long double>(len) * 100.0)));
        EXPECT_EQ(r.out, "\nbig.bin successfully compressed into big.kel " + std::string(ratio) + "%");
        FILE* kel = std::fopen(dir.file("big.kel").c_str(), "rb");
        ASSERT_NE(kel, nullptr);
        char head[20];
        ASSERT_EQ(std::fread(head, 1, sizeof head, kel), sizeof head);
        std::fclose(kel);
        EXPECT_EQ(std::string(head + 12, 4), le32(static_cast<uint32_t>(len)));
        r = run_kelb(dir.path(), {"-v", "big.kel"});
        EXPECT_EQ(r.status, 0) << r.out;
        EXPECT_EQ(r.out, "\nbig.bin compressed in big.kel " + std::string(ratio) + "%");

        fs::remove(dir.file("big.bin"));
        r = run_kelb(dir.path(), {"-e", "big.kel"});
        ASSERT_EQ(r.status, 0) << r.out;
        EXPECT_EQ(r.out, "\nbig.kel successfully decompressed into big.bin");
        EXPECT_TRUE(is_sparse_input(dir.file("big.bin"), len));
    }
}

} // namespace
} // namespace kelb::test
