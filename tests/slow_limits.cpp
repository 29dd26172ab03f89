// The largest original the format can describe, 4 GiB - 1 bytes, compressed
// and expanded back through the built program. The input is a sparse file
// with a few marked places (the start, both sides of the 2 GiB and 4 GiB - 1
// boundaries of 32-bit arithmetic, the last byte), so the tree has several
// leaves and a misplaced byte shows. Needs about 5 GiB of free disk.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "test_support.h"

namespace kelb::test {
namespace {

namespace fs = std::filesystem;

constexpr uint64_t LARGEST = (uint64_t{1} << 32) - 1;

struct file_closer {
    void operator()(FILE* f) const { fclose(f); }
};
using file_ptr = std::unique_ptr<FILE, file_closer>;

const std::vector<std::pair<uint64_t, std::string>> MARKS = {
    {0, "start"},
    {(uint64_t{1} << 31) - 3, "two-gib"},
    {(uint64_t{1} << 32) - 4096, "near-end"},
    {LARGEST - 1, "Z"},
};

void make_marked_sparse(const std::string& path)
{
    write_file(path, "");
    fs::resize_file(path, LARGEST);
    file_ptr f(fopen(path.c_str(), "r+b"));
    ASSERT_TRUE(f);
    for (const auto& [offset, text] : MARKS) {
        ASSERT_EQ(fseeko(f.get(), static_cast<off_t>(offset), SEEK_SET), 0);
        ASSERT_EQ(fwrite(text.data(), 1, text.size(), f.get()), text.size());
    }
}

// Compares two files block by block: neither fits in memory twice over.
bool same_contents(const std::string& a, const std::string& b)
{
    file_ptr fa(fopen(a.c_str(), "rb"));
    file_ptr fb(fopen(b.c_str(), "rb"));
    if (!fa || !fb)
        return false;
    std::vector<char> ba(1 << 20), bb(1 << 20);
    for (;;) {
        size_t na = fread(ba.data(), 1, ba.size(), fa.get());
        size_t nb = fread(bb.data(), 1, bb.size(), fb.get());
        if (na != nb || !std::equal(ba.begin(), ba.begin() + static_cast<long>(na), bb.begin()))
            return false;
        if (na == 0)
            return true;
    }
}

TEST(SlowLimits, LargestOriginalRoundTrips)
{
    temp_dir dir;
    make_marked_sparse(dir.file("huge.bin"));
    ASSERT_FALSE(HasFatalFailure());

    run_result res = run_kelb(dir.path(), {"-a", "huge.bin", "-o", "huge.kel", "-s3"});
    ASSERT_EQ(res.status, 0) << res.out;
    EXPECT_NE(res.out.find("huge.bin successfully compressed into huge.kel"), std::string::npos) << res.out;

    fs::rename(dir.file("huge.bin"), dir.file("orig.bin"));
    res = run_kelb(dir.path(), {"-e", "huge.kel"});
    ASSERT_EQ(res.status, 0) << res.out;
    EXPECT_EQ(res.out, "\nhuge.kel successfully decompressed into huge.bin");
    ASSERT_EQ(fs::file_size(dir.file("huge.bin")), LARGEST);
    EXPECT_TRUE(same_contents(dir.file("huge.bin"), dir.file("orig.bin")));
}

} // namespace
} // namespace kelb::test
