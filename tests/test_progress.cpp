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
#include <fcntl.h>
#include <sys/wait.h>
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

struct pty_run {
    int status = -1;
    std::string out; // standard output, a pipe
    std::string err; // what the terminal on standard error received
};

std::string drain_fd(int fd)
{
    std::string s;
    char buf[4096];
    for (;;) {
        const ssize_t n = read(fd, buf, sizeof buf);
        if (n > 0)
            s.append(buf, static_cast<size_t>(n));
        else if (n < 0 && errno == EINTR)
            continue;
        else
            return s; // end, or EIO once the terminal's last user has gone
    }
}

// Runs kelb in dir with standard error on a pseudo-terminal of its own.
// False when the system has no pseudo-terminals to give.
bool run_on_terminal(const std::string& dir, const std::vector<std::string>& args, pty_run& run)
{
    const int master = posix_openpt(O_RDWR | O_NOCTTY);
    if (master < 0)
        return false;
    if (grantpt(master) != 0 || unlockpt(master) != 0 || ptsname(master) == nullptr) {
        close(master);
        return false;
    }
    const std::string slave_name = ptsname(master);
    int out_pipe[2];
    if (pipe(out_pipe) != 0) {
        close(master);
        return false;
    }
    std::vector<std::string> strings = kelb::test::kelb_command(args);
    std::vector<char*> argv;
    for (auto& s : strings)
        argv.push_back(s.data());
    argv.push_back(nullptr);

    const pid_t pid = fork();
    if (pid == 0) {
        const int slave = open(slave_name.c_str(), O_RDWR | O_NOCTTY);
        const int null_fd = open("/dev/null", O_RDONLY);
        if (slave < 0 || null_fd < 0 || dup2(null_fd, 0) < 0 || dup2(out_pipe[1], 1) < 0 ||
            dup2(slave, 2) < 0 || chdir(dir.c_str()) != 0)
            _exit(127);
        close(master);
        close(out_pipe[0]);
        close(out_pipe[1]);
        close(slave);
        close(null_fd);
        execv(argv[0], argv.data());
        _exit(127);
    }
    close(out_pipe[1]);
    // The terminal's output is read while the program runs: its buffer is
    // small, and a writer blocked on it would never end.
    std::thread terminal([&] { run.err = drain_fd(master); });
    run.out = drain_fd(out_pipe[0]);
    close(out_pipe[0]);
    int wstatus = 0;
    while (waitpid(pid, &wstatus, 0) < 0 && errno == EINTR) {
    }
    terminal.join();
    close(master);
    run.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : 128 + WTERMSIG(wstatus);
    return true;
}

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

    pty_run run;
    if (!run_on_terminal(dir.path(), {"-a", "big.bin"}, run))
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
    EXPECT_NE(err.find(" MB/s"), std::string::npos) << err;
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
    pty_run quick;
    ASSERT_TRUE(run_on_terminal(dir.path(), {"-e", "big.kel"}, quick));
    EXPECT_EQ(quick.status, 0);
    EXPECT_EQ(quick.err, "");
    EXPECT_EQ(quick.out, "\nbig.kel successfully decompressed into big.bin");
}

#else

TEST(ProgressLine, ShownOnATerminalAndErasedWhileStandardOutputStaysExact)
{
    GTEST_SKIP() << "pseudo-terminals are a POSIX facility";
}

#endif

} // namespace
