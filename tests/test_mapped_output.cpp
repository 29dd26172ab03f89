// A restore into a tmpfs on several threads puts its bytes through a shared
// mapping of the new file instead of writes. Its bytes must be those of the
// plain writer whatever the input and the folder; a file system filled by
// someone else while the job runs must end it as a failed write does (status
// 4, nothing left, the compressed file kept), never with a SIGBUS.
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <random>
#include <string>

#if !defined(_WIN32)
#include <fcntl.h>
#include <sys/statvfs.h>
#include <unistd.h>
#if defined(__linux__)
#include <linux/magic.h>
#include <sys/vfs.h>
#endif
#endif

#include "kelb/kelb.h"
#include "c_contexts.h"
#include "file_snapshot.h"
#include "platform/byte_io.h"
#include "small_tmpfs.h"
#include "test_support.h"

namespace kelb::test {
namespace {

#if defined(__linux__)

// Large enough for a restore on eight threads, the fewest that copy into a
// mapped output.
constexpr size_t BIG = 21'000'000;

int mapped_outputs = 0;
void count_mapped(int, uint64_t) { ++mapped_outputs; }

// Sets the sink's hook for a test's length.
struct mapped_hook {
    explicit mapped_hook(void (*fn)(int, uint64_t))
    {
        mapped_outputs = 0;
        sink_hooks.mapped = fn;
    }
    ~mapped_hook() { sink_hooks.mapped = nullptr; }
    mapped_hook(const mapped_hook&) = delete;
    mapped_hook& operator=(const mapped_hook&) = delete;
};

bool is_tmpfs(const std::string& dir)
{
    struct statfs fs;
    return statfs(dir.c_str(), &fs) == 0 && static_cast<unsigned long>(fs.f_type) == TMPFS_MAGIC;
}

std::string words(size_t n)
{
    static const char* const list[] = {"the ", "file ", "is ", "restored ", "byte ", "for ", "a\n", "mapping, "};
    std::mt19937 rng(7);
    std::string s;
    while (s.size() < n)
        s += list[rng() % 8];
    s.resize(n);
    return s;
}

std::string skewed_bytes(size_t n)
{
    std::mt19937 rng(11);
    std::geometric_distribution<int> pick(0.02);
    std::string s(n, '\0');
    for (char& c : s)
        c = static_cast<char>(pick(rng) & 0xFF);
    return s;
}

// The compressed file of data, stored as "data.bin", in the current folder.
std::string pack(const std::string& data)
{
    write_file("data.bin", data);
    contexts ctx(1);
    EXPECT_EQ(kelb_compress_file(ctx.c, "data.bin", "data.kel", 2, nullptr), KELB_OK);
    std::filesystem::remove("data.bin");
    return read_file("data.kel");
}

int expand_into(const std::string& folder, int threads, std::string* reason = nullptr)
{
    contexts ctx(threads);
    kelb_file_options options;
    kelb_file_options_init(&options);
    options.folder = folder.c_str();
    const int rc = kelb_expand_file_ex(ctx.e, "data.kel", &options, nullptr);
    if (reason != nullptr)
        *reason = kelb_expander_last_error(ctx.e)->reason;
    return rc;
}

#endif

TEST(MappedOutput, RestoresTheBytesOfThePlainWriterInEveryFolderOnOneThreadAndMany)
{
#if !defined(__linux__)
    GTEST_SKIP() << "outputs are mapped on Linux only";
#else
    temp_cwd cwd;
    const temp_dir disk;
    small_tmpfs own(cwd.dir, "size=64m");
    std::string shm = own ? own.path : "/dev/shm";
    if (!own && !is_tmpfs(shm))
        GTEST_SKIP() << own.why_not << ", and there is no tmpfs at /dev/shm";
    if (!own) {
        shm += "/kelb-test-" + std::to_string(getpid());
        std::filesystem::create_directories(shm);
    }
    struct input {
        const char* what;
        std::string bytes;
        bool coded; // has a data section of codes, which the mapping is for
    };
    const input inputs[] = {
        {"text", words(BIG), true},
        {"binary", skewed_bytes(BIG), true},
        {"empty", "", false},
        {"one symbol", std::string(BIG, 'a'), false},
    };
    for (const input& in : inputs) {
        pack(in.bytes);
        for (const std::string& folder : {shm, disk.path()}) {
            for (int threads : {1, 4, 8}) {
                SCOPED_TRACE(std::string(in.what) + " into " + (folder == shm ? "tmpfs" : "the temporary folder") +
                             " on " + std::to_string(threads) + " thread(s)");
                mapped_hook hook(count_mapped);
                ASSERT_EQ(expand_into(folder, threads), KELB_OK);
                EXPECT_EQ(read_file(folder + "/data.bin"), in.bytes);
                std::filesystem::remove(folder + "/data.bin");
                // On fewer than eight threads one writer is faster.
                const bool mapped = in.coded && threads >= 8 && is_tmpfs(folder);
                EXPECT_EQ(mapped_outputs, mapped ? 1 : 0);
            }
        }
    }
    if (!own)
        std::filesystem::remove_all(shm);
#endif
}

#if defined(__linux__)
std::string filler_path;

// Takes whatever room the file system has left once the output has its
// length, as another process writing there meanwhile would.
void fill_up(int, uint64_t)
{
    ++mapped_outputs;
    struct statvfs fs;
    const int fd = open(filler_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(fstatvfs(fd, &fs), 0);
    const off_t room = static_cast<off_t>(fs.f_bavail * fs.f_frsize);
    if (room > 0) {
        EXPECT_EQ(posix_fallocate(fd, 0, room), 0);
    }
    close(fd);
}
#endif

// Too small from the start, the room check refuses the output before a byte
// is written; filled while the job runs, the mapping's pages fault, which the
// copies catch: both end as a failed write, with the compressed file kept and
// no trace of the output.
TEST(MappedOutput, AFullTmpfsEndsTheJobAsAFailedWrite)
{
#if !defined(__linux__)
    GTEST_SKIP() << "outputs are mapped on Linux only";
#else
    temp_cwd cwd;
    const std::string kel = pack(words(BIG));
    {
        small_tmpfs tight(cwd.dir, "size=16m");
        if (!tight)
            GTEST_SKIP() << tight.why_not;
        mapped_hook hook(count_mapped);
        std::string reason;
        EXPECT_EQ(expand_into(tight.path, 8, &reason), KELB_IO_ERROR);
        EXPECT_EQ(reason, "needs 21,000,000 bytes, the file system has 16,777,216 free");
        EXPECT_EQ(mapped_outputs, 0);
        EXPECT_TRUE(snapshot(tight.path).empty());
    }
    small_tmpfs roomy(cwd.dir, "size=32m");
    ASSERT_TRUE(roomy) << roomy.why_not;
    filler_path = roomy.path + "/filler";
    mapped_hook hook(fill_up);
    std::string reason;
    EXPECT_EQ(expand_into(roomy.path, 8, &reason), KELB_IO_ERROR);
    EXPECT_EQ(reason, std::strerror(ENOSPC));
    EXPECT_EQ(mapped_outputs, 1);
    std::filesystem::remove(filler_path);
    EXPECT_TRUE(snapshot(roomy.path).empty());
    EXPECT_EQ(read_file("data.kel"), kel);
#endif
}

} // namespace
} // namespace kelb::test
