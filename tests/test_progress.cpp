// Progress of the file jobs: the library's callback (order, totals, the
// thread it runs on) and the program's line on a terminal, which must leave
// standard output and a standard error that is no terminal untouched.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "kelb/kelb.h"
#include "test_support.h"

#if !defined(_WIN32)
#include <csignal>
#include <fcntl.h>
#include <unistd.h>
#endif

namespace {

using kelb::test::read_file;
using kelb::test::run_kelb;
using kelb::test::temp_cwd;
using kelb::test::temp_dir;
using kelb::test::write_file;

struct call {
    unsigned long long done;
    unsigned long long total;
    std::thread::id thread;
};

void record(void* user, unsigned long long done, unsigned long long total)
{
    static_cast<std::vector<call>*>(user)->push_back({done, total, std::this_thread::get_id()});
}

// Calls grow, stay within the total, end at it, and all come on this thread.
void expect_well_formed(const std::vector<call>& calls, unsigned long long total)
{
    ASSERT_FALSE(calls.empty());
    unsigned long long last = 0;
    for (const call& c : calls) {
        EXPECT_EQ(c.thread, std::this_thread::get_id());
        EXPECT_EQ(c.total, total);
        EXPECT_GT(c.done, last);
        EXPECT_LE(c.done, c.total);
        last = c.done;
    }
    EXPECT_EQ(calls.back().done, total);
}

std::string text_bytes(size_t len)
{
    std::mt19937 gen(15);
    std::uniform_int_distribution<int> pick('a', 'p');
    std::string s(len, '\0');
    for (auto& c : s)
        c = static_cast<char>(pick(gen));
    return s;
}

TEST(ProgressCallback, FileJobsReportOnTheCallingThreadUpToTheirTotal)
{
    temp_cwd cwd;
    const size_t len = size_t{24} << 20; // large enough for the engines' threads
    write_file("big.txt", text_bytes(len));

    // On one thread every read is the job's own, so reports come all along;
    // on every CPU the workers may do all the reading, and how many reports
    // the job's thread makes meanwhile depends on the scheduling.
    {
        kelb_compressor* one = kelb_compressor_create(1);
        ASSERT_NE(one, nullptr);
        std::vector<call> calls;
        kelb_compressor_set_progress(one, record, &calls);
        ASSERT_EQ(kelb_compress_file(one, "big.txt", "one.kel", 0, nullptr), KELB_OK);
        expect_well_formed(calls, 2ull * len);
        EXPECT_GE(calls.size(), 3u);
        kelb_compressor_free(one);
        std::remove("one.kel");
    }

    kelb_compressor* c = kelb_compressor_create(0);
    ASSERT_NE(c, nullptr);
    std::vector<call> packing;
    kelb_compressor_set_progress(c, record, &packing);
    kelb_file_info info;
    ASSERT_EQ(kelb_compress_file(c, "big.txt", nullptr, 0, &info), KELB_OK);
    // Counting and encoding each read the whole input.
    expect_well_formed(packing, 2ull * len);
    EXPECT_GE(packing.size(), 1u);
    const unsigned long long packed_len = info.compressed_size;

    // Without a callback the next job reports nothing.
    kelb_compressor_set_progress(c, nullptr, nullptr);
    packing.clear();
    ASSERT_EQ(kelb_compress_file(c, "big.txt", "again.kel", 0, nullptr), KELB_OK);
    EXPECT_TRUE(packing.empty());
    kelb_compressor_free(c);

    std::remove("big.txt");
    kelb_expander* e = kelb_expander_create(0);
    ASSERT_NE(e, nullptr);
    std::vector<call> unpacking;
    kelb_expander_set_progress(e, record, &unpacking);
    ASSERT_EQ(kelb_expand_file(e, "big.kel", &info), KELB_OK);
    expect_well_formed(unpacking, packed_len);
    // The job's thread writes while the workers read, and reports then.
    EXPECT_GE(unpacking.size(), 2u);
    EXPECT_EQ(read_file("big.txt").size(), len);
    kelb_expander_free(e);
}

TEST(ProgressCallback, NotCalledForAnEmptyInputOrAFailedJob)
{
    temp_cwd cwd;
    write_file("empty.txt", "");
    kelb_compressor* c = kelb_compressor_create(0);
    std::vector<call> calls;
    kelb_compressor_set_progress(c, record, &calls);
    EXPECT_EQ(kelb_compress_file(c, "empty.txt", nullptr, 0, nullptr), KELB_OK);
    EXPECT_EQ(kelb_compress_file(c, "missing.txt", nullptr, 0, nullptr), KELB_IO_ERROR);
    kelb_compressor_free(c);
    kelb_compressor_set_progress(nullptr, record, &calls); // refused quietly
    EXPECT_TRUE(calls.empty());
}

#if !defined(_WIN32)

// A 300 MiB file of zero bytes, made without writing them.
void make_sparse(const std::string& path, off_t len)
{
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(ftruncate(fd, len), 0);
    close(fd);
}

TEST(ProgressLine, ShownOnATerminalAndErasedWhileStandardOutputStaysExact)
{
    temp_dir dir;
    make_sparse(dir.file("big.bin"), off_t{300} << 20);

    // The plain run: what every script sees.
    const auto plain = run_kelb(dir.path(), {"-a", "big.bin"});
    ASSERT_EQ(plain.status, 0);
    EXPECT_EQ(plain.err, "");
    EXPECT_EQ(plain.out, "\nbig.bin successfully compressed into big.kel 12.5%");

    kelb::test::run_result run;
    if (!kelb::test::run_kelb_on_terminal(dir.path(), {"-a", "big.bin"}, run))
        GTEST_SKIP() << "no pseudo-terminal available";
    ASSERT_EQ(run.status, 0);
    EXPECT_EQ(run.out, plain.out);

    // "\r<line>" at least once, then "\r<blanks>\r".
    const std::string& err = run.err;
    ASSERT_GE(err.size(), 3u) << err;
    EXPECT_EQ(err.front(), '\r');
    EXPECT_EQ(err.back(), '\r');
    EXPECT_NE(err.find("big.bin "), std::string::npos) << err;
    EXPECT_NE(err.find("/300 MiB "), std::string::npos) << err;
    // One family of units: MiB done and MiB/s.
    EXPECT_NE(err.find(" MiB/s"), std::string::npos) << err;
    EXPECT_EQ(err.find(" MB"), std::string::npos) << err;
    const size_t blank_from = err.rfind('\r', err.size() - 2) + 1;
    const std::string blanks = err.substr(blank_from, err.size() - 1 - blank_from);
    EXPECT_EQ(blanks, std::string(blanks.size(), ' '));
    size_t longest = 0;
    for (size_t at = 0; at < blank_from - 1;) {
        const size_t next = err.find('\r', at + 1);
        longest = std::max(longest, next - at - 1);
        at = next;
    }
    EXPECT_GE(blanks.size(), longest);
    EXPECT_EQ(err.find('\n'), std::string::npos);

    // A job that ends within a moment shows nothing, terminal or not.
    std::remove(dir.file("big.bin").c_str());
    kelb::test::run_result quick;
    ASSERT_TRUE(kelb::test::run_kelb_on_terminal(dir.path(), {"-e", "big.kel"}, quick));
    EXPECT_EQ(quick.status, 0);
    EXPECT_EQ(quick.err, "");
    EXPECT_EQ(quick.out, "\nbig.kel successfully decompressed into big.bin");
}

// Ctrl-C while the line is shown: the line goes as it goes at the end of a
// job, and the interrupt ends the run as before (status 130, no file left).
TEST(ProgressLine, ErasedWhenTheJobIsInterrupted)
{
#ifdef KELB_EMULATOR
    GTEST_SKIP() << "qemu-user does not reliably hand a signal sent to it to the program's handlers";
#endif
    temp_dir dir;
    make_sparse(dir.file("big.bin"), off_t{1} << 30);
    // The signal goes out once the line is on the terminal.
    struct watcher {
        bool sent = false;
    } w;
    kelb::test::terminal_options options;
    options.user = &w;
    options.watch = [](void* user, const std::string& received, int pid) {
        auto* self = static_cast<watcher*>(user);
        if (!self->sent && received.find(" MiB/s") != std::string::npos) {
            self->sent = true;
            kill(pid, SIGINT);
        }
    };
    kelb::test::run_result run;
    if (!kelb::test::run_kelb_on_terminal(dir.path(), {"-a", "big.bin"}, run, options))
        GTEST_SKIP() << "no pseudo-terminal available";
    ASSERT_TRUE(w.sent) << run.err;
    if (run.status == 0)
        GTEST_SKIP() << "the job ended before the signal came";
    EXPECT_EQ(run.status, 128 + SIGINT);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(kelb::test::list_dir(dir.path()), std::vector<std::string>{"big.bin"});
    // The last thing on the terminal: "\r", blanks over the whole line, "\r".
    const std::string& err = run.err;
    ASSERT_GE(err.size(), 3u);
    EXPECT_EQ(err.back(), '\r');
    const size_t blank_from = err.rfind('\r', err.size() - 2) + 1;
    const std::string blanks = err.substr(blank_from, err.size() - 1 - blank_from);
    EXPECT_EQ(blanks, std::string(blanks.size(), ' ')) << err;
    const size_t line_from = err.rfind('\r', blank_from - 2) + 1;
    EXPECT_GE(blanks.size(), blank_from - 1 - line_from) << err;
}

#else

TEST(ProgressLine, ShownOnATerminalAndErasedWhileStandardOutputStaysExact)
{
    GTEST_SKIP() << KELB_NO_TERMINALS;
}

TEST(ProgressLine, ErasedWhenTheJobIsInterrupted)
{
    GTEST_SKIP() << KELB_NO_TERMINALS;
}

#endif

} // namespace
