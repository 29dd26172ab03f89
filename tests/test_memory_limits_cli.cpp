// kelb under a limit on its address space, on every CPU it may use: a
// large file compresses and restores, or the command ends with status 3
// "memory allocation error"; never a signal, never another status, never
// wrong bytes. From 16 MiB on, both always succeed: a job whose threads
// cannot get memory runs again on fewer, down to one.
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "small_tmpfs.h"
#include "test_support.h"

namespace kelb::test {
namespace {

// Sixteen MiB, large enough for the threaded counting, encoding and
// decoding: text-like bytes, and two byte values (1-bit codes, whose
// restored chunks are the largest).
std::string text_like(size_t len, unsigned seed)
{
    std::mt19937 gen(seed);
    std::geometric_distribution<int> pick(0.15);
    std::string s(len, ' ');
    for (auto& c : s)
        c = static_cast<char>('a' + pick(gen) % 60);
    return s;
}

std::string two_values(size_t len, unsigned seed)
{
    std::mt19937 gen(seed);
    std::string s(len, 'a');
    for (auto& c : s)
        c = (gen() & 1) ? 'a' : 'b';
    return s;
}

// Status 0 from 16 MiB on; below, 0 or 3.
void expect_status(const run_result& res, uint64_t kib)
{
    if (kib >= 16384) {
        EXPECT_EQ(res.status, 0) << res.out << res.err;
    } else {
        EXPECT_TRUE(res.status == 0 || res.status == 3) << res.status << res.out << res.err;
    }
}

TEST(MemoryLimitsCli, LargeFilesCompressAndRestoreOrReportStatus3)
{
#ifdef KELB_SANITIZED
    GTEST_SKIP() << "the sanitizers reserve far more address space than any limit tried here";
#endif
#ifdef KELB_NO_ADDRESS_LIMIT
    GTEST_SKIP() << KELB_NO_ADDRESS_LIMIT;
#endif
    constexpr size_t LEN = size_t{16} << 20;
    const struct {
        const char* name;
        std::string bytes;
    } inputs[] = {
        {"text.txt", text_like(LEN, 31)},
        {"two.bin", two_values(LEN, 32)},
    };
    const uint64_t limits_kib[] = {8192, 12288, 16384, 20000, 30000, 40000, 50000, 65536, 100000, 250000, 1000000};

    for (const auto& input : inputs) {
        SCOPED_TRACE(input.name);
        temp_dir ref;
        write_file(ref.file(input.name), input.bytes);
        ASSERT_EQ(run_kelb(ref.path(), {"-a", input.name, "-o", "ref.kel"}).status, 0);
        const std::string packed = read_file(ref.file("ref.kel"));

        for (uint64_t kib : limits_kib) {
            SCOPED_TRACE(kib);
            const uint64_t limit = kib * 1024;
            temp_dir dir;
            write_file(dir.file(input.name), input.bytes);
            run_result res = run_kelb_limited(dir.path(), {"-a", input.name, "-o", "out.kel"}, limit);
            expect_status(res, kib);
            if (res.status == 0) {
                EXPECT_TRUE(read_file(dir.file("out.kel")) == packed);
            }

            temp_dir back;
            std::vector<std::string> folders{back.path()};
#if !defined(_WIN32)
            // There the bytes go through a shared mapping, for which the
            // limit may leave no room: they are written instead.
            small_tmpfs shm(back, "size=64m");
            if (shm)
                folders.push_back(shm.path);
#endif
            for (const std::string& folder : folders) {
                SCOPED_TRACE(folder);
                write_file(folder + "/in.kel", packed);
                res = run_kelb_limited(folder, {"-e", "in.kel"}, limit);
                expect_status(res, kib);
                if (res.status == 0) {
                    EXPECT_TRUE(read_file(folder + "/" + input.name) == input.bytes);
                }
            }
        }
    }
}

} // namespace
} // namespace kelb::test
