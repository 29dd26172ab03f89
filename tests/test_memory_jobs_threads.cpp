// The memory jobs: the same bytes as the buffer functions (and so as the
// command), a caller's buffer of fixed capacity and a vector with a limit,
// the bound on the compressed size, a context whose pool serves every job
// on it (the file jobs' too), and independent contexts on several threads
// at once.
#include <gtest/gtest.h>

#include <cstdint>
#include <dirent.h>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "kelb/kelb.h"
#include "api/jobs.h"
#include "buffers.h"
#include "platform/thread.h"
#include "result.h"
#include "test_support.h"

namespace kelb {
namespace {

using bytes = std::vector<unsigned char>;

bytes random_bytes(size_t len, unsigned seed, int alphabet)
{
    std::mt19937 gen(seed);
    std::uniform_int_distribution<int> pick(0, alphabet - 1);
    bytes data(len);
    for (auto& c : data)
        c = static_cast<unsigned char>(pick(gen));
    return data;
}

// The thread ids of this process.
std::set<std::string> threads_now()
{
    std::set<std::string> ids;
    if (DIR* d = opendir("/proc/self/task")) {
        while (dirent* e = readdir(d))
            if (e->d_name[0] != '.')
                ids.insert(e->d_name);
        closedir(d);
    }
    return ids;
}

struct input_case {
    const char* what;
    bytes data;
    int style;
};

std::vector<input_case> inputs()
{
    return {
        {"empty", {}, SAVED_SIZE},
        {"one byte value", bytes(70000, 'q'), AUTO_SIZE},
        {"two byte values", random_bytes(100000, 1, 2), SAVED_SIZE},
        {"every byte value", random_bytes(300000, 2, 256), MAX_SIZE},
        {"skewed text", random_bytes(50000, 3, 7), 0},
    };
}

// Into a buffer of exactly the file's size it fits, one byte less it is
// refused before anything is written; the bound holds for every input.
TEST(MemoryJobs, CallersBufferTakesExactlyTheFile)
{
    job_context ctx;
    for (const auto& c : inputs()) {
        SCOPED_TRACE(c.what);
        bytes expect;
        ASSERT_EQ(test::compress_buffer(c.data.data(), c.data.size(), "f.bin", expect, c.style), RC_OK);
        EXPECT_LE(expect.size(), compress_bound(c.data.size(), 5));

        bytes room(compress_bound(c.data.size(), 5));
        byte_sink sink = byte_sink::to_buffer(room.data(), room.size());
        ASSERT_EQ(compress_memory(ctx, c.data.data(), c.data.size(), "f.bin", c.style, sink), RC_OK);
        ASSERT_EQ(sink.written(), expect.size());
        EXPECT_TRUE(std::equal(expect.begin(), expect.end(), room.begin()));

        byte_sink tight = byte_sink::to_buffer(room.data(), expect.size() - 1);
        EXPECT_EQ(compress_memory(ctx, c.data.data(), c.data.size(), "f.bin", c.style, tight),
                  RC_NO_MEMORY);
        EXPECT_EQ(tight.written(), 0u);

        bytes plain(c.data.size() + 1, 0xEE);
        byte_sink exact = byte_sink::to_buffer(plain.data(), c.data.size());
        std::string name;
        ASSERT_EQ(expand_memory(ctx, expect.data(), expect.size(), exact, &name), RC_OK);
        EXPECT_EQ(name, "f.bin");
        EXPECT_EQ(exact.written(), c.data.size());
        EXPECT_TRUE(std::equal(c.data.begin(), c.data.end(), plain.begin()));
        EXPECT_EQ(plain.back(), 0xEE);
        if (!c.data.empty()) {
            byte_sink short_one = byte_sink::to_buffer(plain.data(), c.data.size() - 1);
            EXPECT_EQ(expand_memory(ctx, expect.data(), expect.size(), short_one, nullptr),
                      RC_NO_MEMORY);
            EXPECT_EQ(short_one.written(), 0u);
        }
    }
}

// The growing form keeps to its limit, 1 GiB unless raised: a header that
// claims 4 GiB - 1 is refused before anything is decoded.
TEST(MemoryJobs, GrowingOutputKeepsToItsLimit)
{
    const bytes data(1000, 'z');
    bytes packed;
    ASSERT_EQ(test::compress_buffer(data.data(), data.size(), "z", packed), RC_OK);
    packed[6] = packed[7] = packed[8] = packed[9] = 0xFF;
    bytes plain;
    EXPECT_EQ(test::expand_buffer(packed.data(), packed.size(), plain), RC_NO_MEMORY);

    job_context ctx;
    byte_sink limited = byte_sink::to_vector(plain, 999);
    ASSERT_EQ(test::compress_buffer(data.data(), data.size(), "z", packed), RC_OK);
    EXPECT_EQ(expand_memory(ctx, packed.data(), packed.size(), limited, nullptr), RC_NO_MEMORY);
    byte_sink enough = byte_sink::to_vector(plain, 1000);
    ASSERT_EQ(expand_memory(ctx, packed.data(), packed.size(), enough, nullptr), RC_OK);
    EXPECT_EQ(plain, data);

    // Without a limit, a length no vector can hold is refused, whatever its
    // low 32 bits (5 here) say.
    byte_sink unlimited = byte_sink::to_vector(plain, UINT64_MAX);
    EXPECT_FALSE(unlimited.reserve((uint64_t{1} << 63) + 5));
    EXPECT_TRUE(unlimited.reserve(5));
}

// Large inputs on several threads give the one-thread bytes; the pool is
// made at the first job and serves the later ones without a new thread, and
// a context of one thread never starts one.
TEST(MemoryJobs, AContextsPoolServesEveryJob)
{
#if defined(_WIN32)
    GTEST_SKIP() << "the process's threads are counted in /proc/self/task, which Windows lacks";
#endif
    const bytes data = random_bytes(size_t{12} << 20, 4, 40);
    job_context single(job_options{1});
    const std::set<std::string> before = threads_now();
    bytes expect;
    byte_sink one = byte_sink::to_vector(expect, UINT64_MAX);
    ASSERT_EQ(compress_memory(single, data.data(), data.size(), "big", 0, one), RC_OK);
    bytes back;
    byte_sink one_back = byte_sink::to_vector(back, UINT64_MAX);
    ASSERT_EQ(expand_memory(single, expect.data(), expect.size(), one_back, nullptr), RC_OK);
    EXPECT_EQ(back, data);
    EXPECT_EQ(threads_now(), before);

    job_context ctx(job_options{4});
    std::set<std::string> after_first;
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        bytes packed;
        byte_sink sink = byte_sink::to_vector(packed, UINT64_MAX);
        ASSERT_EQ(compress_memory(ctx, data.data(), data.size(), "big", 0, sink), RC_OK);
        EXPECT_EQ(packed, expect);
        bytes plain;
        byte_sink restored = byte_sink::to_vector(plain, UINT64_MAX);
        ASSERT_EQ(expand_memory(ctx, packed.data(), packed.size(), restored, nullptr), RC_OK);
        EXPECT_EQ(plain, data);
        if (round == 0) {
            // The pool's three workers (a sanitizer may add a thread of its
            // own at the first thread made).
            after_first = threads_now();
            EXPECT_GE(after_first.size(), before.size() + 3);
            EXPECT_LE(after_first.size(), before.size() + 4);
        } else {
            EXPECT_EQ(threads_now(), after_first);
        }
    }
}

std::string as_text(const bytes& b)
{
    return std::string(b.begin(), b.end());
}

// The file jobs of the C interface and its buffer jobs, on one compressor
// and one expander. Returns the compressed file and the buffer form of it.
struct round_trip {
    std::string kel_file;
    std::string kel_buffer;
    std::string restored_file;
    std::string restored_buffer;
};

round_trip run_jobs(kelb_compressor* c, kelb_expander* e, const std::string& text)
{
    round_trip r;
    test::write_file("big.txt", text);
    EXPECT_EQ(kelb_compress_file(c, "big.txt", "big.kel", 0, nullptr), KELB_OK);
    r.kel_file = test::read_file("big.kel");
    void* mem = nullptr;
    size_t len = 0;
    EXPECT_EQ(kelb_compress_alloc(c, text.data(), text.size(), "big.txt", 0, &mem, &len), KELB_OK);
    r.kel_buffer.assign(static_cast<const char*>(mem), len);
    kelb_free(mem);
    EXPECT_EQ(kelb_expand_file(e, "big.kel", nullptr), KELB_OK);
    r.restored_file = test::read_file("big.txt");
    EXPECT_EQ(kelb_expand_alloc(e, r.kel_buffer.data(), r.kel_buffer.size(), &mem, &len), KELB_OK);
    r.restored_buffer.assign(static_cast<const char*>(mem), len);
    kelb_free(mem);
    return r;
}

// The file jobs run on the context's threads as the buffer jobs do: a
// context of one thread starts none, not even for a moment, and one of
// four makes its pool at the first job and keeps it for every later one.
// Every byte is the same either way.
TEST(FileJobs, KeepToTheThreadsOfTheirContext)
{
#if defined(_WIN32)
    GTEST_SKIP() << "the process's threads are counted in /proc/self/task, which Windows lacks";
#endif
    test::temp_cwd cwd;
    const std::string text = as_text(random_bytes(size_t{16} << 20, 5, 60));

    kelb_compressor* c1 = kelb_compressor_create(1);
    kelb_expander* e1 = kelb_expander_create(1);
    ASSERT_TRUE(c1 != nullptr && e1 != nullptr);
    const std::set<std::string> before = threads_now();
    const unsigned long started = threads_started();
    const round_trip one = run_jobs(c1, e1, text);
    EXPECT_EQ(threads_started(), started);
    EXPECT_EQ(threads_now(), before);
    kelb_compressor_free(c1);
    kelb_expander_free(e1);
    EXPECT_TRUE(one.kel_file == one.kel_buffer);
    EXPECT_TRUE(one.restored_file == text);
    EXPECT_TRUE(one.restored_buffer == text);

    kelb_compressor* c4 = kelb_compressor_create(4);
    kelb_expander* e4 = kelb_expander_create(4);
    ASSERT_TRUE(c4 != nullptr && e4 != nullptr);
    std::set<std::string> pools;
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        const round_trip four = run_jobs(c4, e4, text);
        EXPECT_TRUE(four.kel_file == one.kel_file);
        EXPECT_TRUE(four.kel_buffer == one.kel_file);
        EXPECT_TRUE(four.restored_file == text);
        EXPECT_TRUE(four.restored_buffer == text);
        if (round == 0) {
            // Three workers beside the calling thread, for each context (a
            // sanitizer may add a thread of its own at the first thread
            // made).
            pools = threads_now();
            EXPECT_GE(pools.size(), before.size() + 6);
            EXPECT_LE(pools.size(), before.size() + 7);
        } else {
            EXPECT_EQ(threads_now(), pools);
        }
    }
    kelb_compressor_free(c4);
    kelb_expander_free(e4);
    EXPECT_LE(threads_now().size(), before.size() + 1);
}

// Each thread has its own context and inputs; the outputs are those of one
// thread alone. Some inputs are large enough for the contexts' pools.
TEST(MemoryJobs, IndependentContextsRunAtOnce)
{
    constexpr int THREADS = 6;
    std::vector<bytes> inputs;
    std::vector<bytes> expect(THREADS);
    for (int i = 0; i < THREADS; ++i) {
        inputs.push_back(random_bytes(i % 3 == 0 ? size_t{9} << 20 : 40000 + 1000 * i, 10 + i,
                                      2 + 50 * i));
        ASSERT_EQ(test::compress_buffer(inputs[i].data(), inputs[i].size(), "t", expect[i]), RC_OK);
    }
    std::vector<int> failures(THREADS, 0);
    std::vector<std::thread> threads;
    for (int i = 0; i < THREADS; ++i) {
        threads.emplace_back([&, i] {
            job_context ctx(job_options{i % 2 == 0 ? 3 : 1});
            for (int round = 0; round < 2; ++round) {
                bytes packed;
                byte_sink sink = byte_sink::to_vector(packed, UINT64_MAX);
                if (compress_memory(ctx, inputs[i].data(), inputs[i].size(), "t", 0, sink) != RC_OK ||
                    packed != expect[i])
                    ++failures[i];
                bytes plain;
                byte_sink back = byte_sink::to_vector(plain, UINT64_MAX);
                if (expand_memory(ctx, packed.data(), packed.size(), back, nullptr) != RC_OK ||
                    plain != inputs[i])
                    ++failures[i];
            }
        });
    }
    for (auto& t : threads)
        t.join();
    for (int i = 0; i < THREADS; ++i)
        EXPECT_EQ(failures[i], 0) << i;
}

TEST(MemoryJobs, RefusesBadArguments)
{
    job_context ctx;
    unsigned char room[1024];
    byte_sink sink = byte_sink::to_buffer(room, sizeof room);
    EXPECT_EQ(compress_memory(ctx, nullptr, 3, "a", 0, sink), RC_BAD_ARGS);
    EXPECT_EQ(compress_memory(ctx, "abc", 3, "", 0, sink), RC_BAD_ARGS);
    EXPECT_EQ(compress_memory(ctx, "abc", 3, std::string(67, 'n'), 0, sink), RC_BAD_ARGS);
    EXPECT_EQ(compress_memory(ctx, "abc", 3, "a", 4, sink), RC_BAD_ARGS);
    EXPECT_EQ(expand_memory(ctx, nullptr, 3, sink, nullptr), RC_BAD_ARGS);
    EXPECT_EQ(expand_memory(ctx, "", 0, sink, nullptr), RC_IO_ERROR);
    EXPECT_EQ(sink.written(), 0u);
}

} // namespace
} // namespace kelb
