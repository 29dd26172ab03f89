// Byte counting against a plain count: lengths around the sub-table step,
// runs of one value, limits shorter and longer than the file, and the
// threaded readers of files and pipes with small blocks.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <random>
#include <string>
#include <thread>

#include "engine/histogram.h"
#include "test_support.h"

namespace kelb {
namespace {

// The reference count the engines are held to. Taking the bytes as unsigned char keeps the index
// in 0 to 255 where plain char is signed.
byte_counts plain_count(const std::string& s)
{
    byte_counts c{};
    for (unsigned char b : s)
        ++c[b];
    return c;
}

// The pointer is valid only while s lives unchanged, so callers pass named strings, not
// temporaries.
const unsigned char* bytes(const std::string& s)
{
    return reinterpret_cast<const unsigned char*>(s.data());
}

// Bytes 0 to 4999 are 'r', 5000 to 14999 random, 15000 to 19999 'r' again, and so on. The fixed
// seed gives the same data on each run.
std::string mixed(size_t n, uint32_t seed)
{
    std::mt19937 rng(seed);
    std::string s(n, '\0');
    for (size_t i = 0; i < n; ++i)
        // Runs of one value and random stretches.
        s[i] = static_cast<char>((i / 5000) % 3 == 0 ? 'r' : rng() & 0xFF);
    return s;
}

TEST(Histogram, AddCountsEveryByteOnTopOfEarlierCounts)
{
    const std::string data = mixed(200003, 1);
    for (size_t n : {size_t{0}, size_t{1}, size_t{15}, size_t{16}, size_t{17}, size_t{1023},
                     size_t{1024}, size_t{1025}, size_t{65536 + 3}, data.size()}) {
        SCOPED_TRACE(n);
        const std::string part = data.substr(0, n);
        byte_counts got{};
        // A count already present must be added to, not overwritten; 'r' is the value the runs
        // raise most.
        got['r'] = 7;
        histogram_add(bytes(part), part.size(), got);
        byte_counts want = plain_count(part);
        want['r'] += 7;
        EXPECT_EQ(got, want);

        byte_counts par{};
        histogram_add_parallel(bytes(part), part.size(), par, 3);
        EXPECT_EQ(par, plain_count(part));
    }
    // The highest index, with the whole input landing in one counter, and a thread count of 0.
    const std::string same(100000, '\xff');
    byte_counts got{};
    histogram_add_parallel(bytes(same), same.size(), got, 0);
    EXPECT_EQ(got, plain_count(same));
}

TEST(Histogram, StreamCountsUpToTheLimitOrTheEndOfTheFile)
{
    const std::string data = mixed(300001, 2);
    FILE* f = kelb::test::temp_stream();
    std::fwrite(data.data(), 1, data.size(), f);
    struct reader {
        int threads;
        size_t block;
    };
    // Blocks that do not divide the limit leave a short last one: 4096 bytes in blocks of 97 make
    // 42 full blocks and 22 bytes over.
    const reader readers[] = {{1, 0}, {1, 7}, {2, 97}, {3, 4096}, {8, 65537}, {0, 0}};
    const uint64_t size = data.size();
    for (uint64_t limit : {uint64_t{0}, uint64_t{1}, uint64_t{4096}, size - 1, size, size + 1,
                           uint64_t{1} << 40}) {
        for (const auto& r : readers) {
            SCOPED_TRACE("limit " + std::to_string(limit) + ", threads " +
                         std::to_string(r.threads) + ", block " + std::to_string(r.block));
            // Counting starts where the stream stands.
            std::fseek(f, 11, SEEK_SET);
            // substr stops at the end of the data, so a limit of size from offset 11 yields size -
            // 11 bytes. The limit is clamped before the cast because 1 << 40 does not fit a 32-bit
            // size_t.
            const std::string expect = data.substr(11, static_cast<size_t>(std::min(limit, size)));
            byte_counts got{};
            EXPECT_EQ(histogram_stream_with(f, limit, got, r.threads, r.block), expect.size());
            EXPECT_EQ(got, plain_count(expect));
        }
    }
    std::rewind(f);
    byte_counts got{};
    EXPECT_EQ(histogram_stream(f, size, got), size);
    EXPECT_EQ(got, plain_count(data));
    std::fclose(f);
}

TEST(Histogram, StreamCountsWhatAPipeDelivers)
{
    // A stream that cannot be read at an offset is read in order.
    const std::string data = mixed(100000, 3);
    for (uint64_t limit : {uint64_t{5000}, uint64_t{data.size()}, uint64_t{1} << 30}) {
        for (int threads : {1, 3}) {
            SCOPED_TRACE("limit " + std::to_string(limit) + ", threads " + std::to_string(threads));
            // A new pipe for each case, since bytes read from a pipe are gone and it cannot be
            // rewound. With blocks of 4096 the limit of 5000 falls inside the second block, 904
            // bytes in.
            test::fed_pipe pipe(data);
            const std::string expect = data.substr(0, static_cast<size_t>(limit));
            byte_counts got{};
            EXPECT_EQ(histogram_stream_with(pipe.stream(), limit, got, threads, 4096), expect.size());
            EXPECT_EQ(got, plain_count(expect));
            pipe.finish();
        }
    }
}

// The result is 0 with untouched counts, the same as for an empty file, so the return value alone
// does not tell a caller that reading failed.
TEST(Histogram, StreamStopsQuietlyAtAReadError)
{
    // A stream opened for writing only fails every read.
    FILE* w = std::fopen(test::NULL_DEVICE, "wb");
    ASSERT_NE(w, nullptr);
    for (int threads : {1, 4}) {
        byte_counts got{};
        EXPECT_EQ(histogram_stream_with(w, 1000, got, threads, 16), 0u);
        EXPECT_EQ(got, byte_counts{});
    }
    std::fclose(w);
}

} // namespace
} // namespace kelb
