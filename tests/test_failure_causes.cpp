// Every way -a, -e and -v can fail, through the C interface: the result code,
// the program's exit status for it, and the cause the context records, a
// reason a person can read naming the file concerned (and the system's own
// text where a system call failed). The program gives that reason on a
// terminal, as one more line on standard error after the result line, and
// nowhere else.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <random>
#include <string>
#include <vector>

#if !defined(_WIN32)
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include "kelb/kelb.h"
#include "c_contexts.h"
#include "test_support.h"

namespace {

namespace fs = std::filesystem;
using kelb::test::packed;
using kelb::test::run_kelb;
using kelb::test::temp_cwd;
using kelb::test::write_file;

// What a call left in its context's record, with texts of its own.
struct outcome {
    int code = -1;
    int record_code = -1;
    int system_error = 0;
    std::string file;
    std::string reason;
};

outcome taken(int code, const kelb_error* e)
{
    return {code, e->code, e->system_error, e->file, e->reason};
}

outcome compress(const char* name, const char* out = nullptr, kelb_compressor* with = nullptr)
{
    kelb_compressor* c = with != nullptr ? with : kelb_compressor_create(1);
    kelb_file_info info;
    outcome o = taken(kelb_compress_file(c, name, out, KELB_STYLE_DEFAULT, &info), kelb_compressor_last_error(c));
    if (with == nullptr)
        kelb_compressor_free(c);
    return o;
}

outcome expand(const char* name)
{
    kelb_expander* e = kelb_expander_create(1);
    kelb_file_info info;
    outcome o = taken(kelb_expand_file(e, name, &info), kelb_expander_last_error(e));
    kelb_expander_free(e);
    return o;
}

outcome list(const char* name)
{
    kelb_expander* e = kelb_expander_create(1);
    kelb_file_info info;
    outcome o = taken(kelb_read_info(e, name, &info), kelb_expander_last_error(e));
    kelb_expander_free(e);
    return o;
}

std::string random_bytes(size_t n, unsigned seed)
{
    std::mt19937 rng(seed);
    std::string s(n, '\0');
    for (char& c : s)
        c = static_cast<char>(rng());
    return s;
}

// One failure: how to bring it about, the command and its arguments for
// the program, and what the record must say. A system error of -1 means
// "some errno", 0 none; a reason of "" means the system's own text (any
// other is the whole reason, the system's text at its end).
struct failure_case {
    const char* what;
    std::function<std::string()> setup; // empty: a reason to skip the case
    std::function<outcome()> call;
    std::vector<std::string> args;
    int code;
    std::string file;
    std::string reason;
    int system_error;
};

void expect_cause(const failure_case& c, const outcome& o)
{
    EXPECT_EQ(o.code, c.code);
    EXPECT_EQ(o.record_code, c.code) << "the record tells the code returned";
    EXPECT_EQ(o.file, c.file);
    EXPECT_FALSE(o.reason.empty());
    EXPECT_EQ(o.reason.find('\n'), std::string::npos);
    if (!c.reason.empty()) {
        EXPECT_EQ(o.reason, c.reason);
    }
    if (c.system_error > 0) {
        EXPECT_EQ(o.system_error, c.system_error);
        if (c.reason.empty()) {
            EXPECT_EQ(o.reason, std::generic_category().message(c.system_error)) << "the system's own text";
        }
    } else if (c.system_error < 0) {
        EXPECT_NE(o.system_error, 0);
    } else {
        EXPECT_EQ(o.system_error, 0);
    }
}

class FailureCauses : public ::testing::Test {
protected:
    temp_cwd cwd_;
    void TearDown() override
    {
#if !defined(_WIN32)
        for (const std::string& m : mounts_)
            umount2(m.c_str(), MNT_DETACH);
        std::error_code ec;
        fs::permissions("ro", fs::perms::owner_all, ec);
#endif
    }

    // A small tmpfs at path, or why there is none.
    std::string small_tmpfs(const std::string& path, const char* options)
    {
#if defined(_WIN32)
        (void)path;
        (void)options;
        return "mounting a tmpfs is a Linux facility";
#else
        if (geteuid() != 0)
            return "mounting a tmpfs needs the superuser";
        fs::create_directories(path);
        const std::string at = (fs::current_path() / path).string();
        if (mount("tmpfs", at.c_str(), "tmpfs", 0, options) != 0)
            return std::string("tmpfs cannot be mounted here: ") + std::strerror(errno);
        mounts_.push_back(at);
        return "";
#endif
    }

    // A folder ro that takes no new entry: read-only by its mode, or, for
    // the superuser whom modes do not stop, a read-only mount.
    std::string read_only_folder(int& error)
    {
#if defined(_WIN32)
        (void)error;
        return "folders of Windows have no permission bits";
#else
        if (geteuid() == 0) {
            error = EROFS;
            return small_tmpfs("ro", "size=64k,ro");
        }
        error = EACCES;
        fs::create_directories("ro");
        fs::permissions("ro", fs::perms::owner_read | fs::perms::owner_exec);
        return "";
#endif
    }

    std::vector<std::string> mounts_;
};

TEST_F(FailureCauses, EveryFailureHasItsCodeAndAReasonNamingTheFile)
{
    const std::string text = "some text that compresses, some text that compresses";
    const std::string kel = packed(text, "t.txt");
    const size_t header_len = 9 + 5 + 4;
    int ro_error = 0;

    const auto none = [] { return std::string(); };
    const auto fifo = [](const char* name) {
        return [name] {
#if defined(_WIN32)
            (void)name;
            return std::string("Windows has no named pipes in its file system");
#else
            return mkfifo(name, 0600) == 0 ? std::string() : std::string("mkfifo: ") + std::strerror(errno);
#endif
        };
    };
    const std::vector<failure_case> cases = {
        // -a
        {"-a: a missing file", none, [] { return compress("missing.txt"); }, {"-a", "missing.txt"},
         KELB_IO_ERROR, "missing.txt", "", ENOENT},
        {"-a: no name at all", none, [] { return compress(""); }, {"-a"}, KELB_IO_ERROR, "",
         "no file name was given", 0},
        {"-a: a folder",
         [] {
             fs::create_directories("folder");
             return std::string();
         },
         [] { return compress("folder"); }, {"-a", "folder"}, KELB_IO_ERROR, "folder", "is a folder, not a file", 0},
        {"-a: a FIFO", fifo("pipe"), [] { return compress("pipe"); }, {"-a", "pipe"}, KELB_IO_ERROR, "pipe",
         "is not a regular file", 0},
        {"-a: a full disk",
         [&] {
             write_file("big.dat", random_bytes(1 << 20, 1));
             return small_tmpfs("full", "size=256k");
         },
         [] { return compress("big.dat", "full/big.kel"); }, {"-a", "big.dat", "-o", "full/big.kel"},
         KELB_IO_ERROR, "full/big.kel", "", ENOSPC},
        {"-a: the null device that is full",
         [&] {
             write_file("in.txt", text);
#if defined(_WIN32)
             return std::string("Windows has no /dev/full");
#else
             return fs::exists("/dev/full") ? std::string() : std::string("no /dev/full");
#endif
         },
         [] { return compress("in.txt", "/dev/full"); }, {"-a", "in.txt", "-o", "/dev/full"}, KELB_IO_ERROR,
         "/dev/full", "", ENOSPC},
        {"-a: a read-only folder",
         [&] {
             write_file("in.txt", text);
             return read_only_folder(ro_error);
         },
         [] { return compress("in.txt", "ro/in.kel"); }, {"-a", "in.txt", "-o", "ro/in.kel"}, KELB_IO_ERROR,
         "ro/in.kel", "", -1},
        {"-a: the output is the input",
         [&] {
             write_file("x.kel", text);
             return std::string();
         },
         [] { return compress("x.kel"); }, {"-a", "x.kel"}, KELB_IO_ERROR, "x.kel", "is the output of this command",
         0},
        {"-a: 4 GiB",
         [] {
             write_file("huge.bin", "");
             std::error_code ec;
             fs::resize_file("huge.bin", uint64_t{1} << 32, ec);
             return ec ? "no sparse file of 4 GiB here: " + ec.message() : std::string();
         },
         [] { return compress("huge.bin"); }, {"-a", "huge.bin"}, KELB_IO_ERROR, "huge.bin",
         "4 GiB or more cannot be stored", 0},
        {"-a: -o a folder",
         [&] {
             write_file("in.txt", text);
             fs::create_directories("outdir");
             return std::string();
         },
         [] { return compress("in.txt", "outdir"); }, {"-a", "in.txt", "-o", "outdir"}, KELB_IO_ERROR, "outdir",
         "is a folder, not a file", 0},
        {"-a: a folder missing from the output name",
         [&] {
             write_file("in.txt", text);
             return std::string();
         },
         [] { return compress("in.txt", "nowhere/in.kel"); }, {"-a", "in.txt", "-o", "nowhere/in.kel"},
         KELB_IO_ERROR, "nowhere/in.kel", "", ENOENT},

        // -e
        {"-e: a missing file", none, [] { return expand("missing.kel"); }, {"-e", "missing.kel"}, KELB_IO_ERROR,
         "missing.kel", "", ENOENT},
        {"-e: a folder",
         [] {
             fs::create_directories("folder.kel");
             return std::string();
         },
         [] { return expand("folder.kel"); }, {"-e", "folder.kel"}, KELB_IO_ERROR, "folder.kel",
         "is a folder, not a file", 0},
        {"-e: a FIFO", fifo("pipe.kel"), [] { return expand("pipe.kel"); }, {"-e", "pipe.kel"}, KELB_IO_ERROR,
         "pipe.kel", "is not a regular file", 0},
        // Refused before a byte is written, for the room the file system
        // says it has.
        {"-e: a full disk",
         [&] {
             write_file("big.kel", packed(random_bytes(1 << 20, 2), "full/big.dat"));
             return small_tmpfs("full", "size=256k");
         },
         [] { return expand("big.kel"); }, {"-e", "big.kel"}, KELB_IO_ERROR, "full/big.dat",
         "needs 1,048,576 bytes, the file system has 262,144 free", 0},
        {"-e: a read-only folder",
         [&] {
             write_file("ro.kel", packed(text, "ro/t.txt"));
             return read_only_folder(ro_error);
         },
         [] { return expand("ro.kel"); }, {"-e", "ro.kel"}, KELB_IO_ERROR, "ro/t.txt", "", -1},
        {"-e: a file cut inside its header",
         [&] {
             write_file("cut.kel", kel.substr(0, 7));
             return std::string();
         },
         [] { return expand("cut.kel"); }, {"-e", "cut.kel"}, KELB_IO_ERROR, "cut.kel",
         "damaged: the file ends inside its header, after 7 bytes", 0},
        {"-e: an empty file",
         [] {
             write_file("empty.kel", "");
             return std::string();
         },
         [] { return expand("empty.kel"); }, {"-e", "empty.kel"}, KELB_IO_ERROR, "empty.kel",
         "damaged: the file is empty", 0},
        {"-e: a bad magic",
         [&] {
             write_file("bad.kel", "kel" + kel.substr(3));
             return std::string();
         },
         [] { return expand("bad.kel"); }, {"-e", "bad.kel"}, KELB_BAD_FORMAT, "bad.kel",
         "damaged: not a compressed file of this kind (its first bytes are not the magic)", 0},
        {"-e: a tree cut short",
         [&] {
             write_file("tree.kel", kel.substr(0, header_len + 2));
             return std::string();
         },
         [] { return expand("tree.kel"); }, {"-e", "tree.kel"}, KELB_BAD_FORMAT, "tree.kel",
         "damaged: the tree ends inside a node", 0},
        {"-e: data cut short",
         [&] {
             write_file("data.kel", kel.substr(0, kel.size() - 3));
             return std::string();
         },
         [] { return expand("data.kel"); }, {"-e", "data.kel"}, KELB_IO_ERROR, "data.kel", "", 0},
        {"-e: a stored folder that is a link",
         [&] {
             write_file("link.kel", packed(text, "sub/f.txt"));
             fs::create_directories("elsewhere");
             std::error_code ec;
             fs::create_directory_symlink("elsewhere", "sub", ec);
             return ec ? "no symbolic link here: " + ec.message() : std::string();
         },
         [] { return expand("link.kel"); }, {"-e", "link.kel"}, KELB_IO_ERROR, "sub/f.txt",
         "\"sub\" is a link (stored names never follow links)", 0},
        {"-e: a stored folder that is missing",
         [&] {
             write_file("nofolder.kel", packed(text, "none/f.txt"));
             return std::string();
         },
         [] { return expand("nofolder.kel"); }, {"-e", "nofolder.kel"}, KELB_IO_ERROR, "none/f.txt",
         "no folder \"none\" here (stored names are restored below the current folder)", 0},
        {"-e: the backup would be the compressed file",
         [&] {
             write_file("a.bak", packed(text, "a.txt"));
             write_file("a.txt", "the file before");
             return std::string();
         },
         [] { return expand("a.bak"); }, {"-e", "a.bak"}, KELB_IO_ERROR, "a.txt",
         "its backup name \"a.bak\" is the compressed file being read", 0},
        {"-e: a stored name that is its own backup name",
         [&] {
             write_file("own.kel", packed(text, "old.bak"));
             write_file("old.bak", "the file before");
             return std::string();
         },
         [] { return expand("own.kel"); }, {"-e", "own.kel"}, KELB_IO_ERROR, "old.bak", "", 0},
        {"-e: a stored name that is empty once made safe",
         [&] {
             write_file("dots.kel", packed(text, "../.."));
             return std::string();
         },
         [] { return expand("dots.kel"); }, {"-e", "dots.kel"}, KELB_BAD_FORMAT, "dots.kel",
         "the stored name is empty once made safe", 0},

        // -v
        {"-v: a missing file", none, [] { return list("missing.kel"); }, {"-v", "missing.kel"}, KELB_IO_ERROR,
         "missing.kel", "", ENOENT},
        {"-v: a folder",
         [] {
             fs::create_directories("folder.kel");
             return std::string();
         },
         [] { return list("folder.kel"); }, {"-v", "folder.kel"}, KELB_IO_ERROR, "folder.kel",
         "is a folder, not a file", 0},
        {"-v: a FIFO", fifo("vpipe.kel"), [] { return list("vpipe.kel"); }, {"-v", "vpipe.kel"}, KELB_IO_ERROR,
         "vpipe.kel", "is not a regular file", 0},
        {"-v: a file cut inside its header",
         [&] {
             write_file("cut.kel", kel.substr(0, 7));
             return std::string();
         },
         [] { return list("cut.kel"); }, {"-v", "cut.kel"}, KELB_IO_ERROR, "cut.kel",
         "damaged: the file ends inside its header, after 7 bytes", 0},
        {"-v: a bad magic",
         [&] {
             write_file("bad.kel", "kel" + kel.substr(3));
             return std::string();
         },
         [] { return list("bad.kel"); }, {"-v", "bad.kel"}, KELB_BAD_FORMAT, "bad.kel",
         "damaged: not a compressed file of this kind (its first bytes are not the magic)", 0},
        {"-v: a stored name longer than 66 bytes",
         [&] {
             write_file("long.kel", std::string("Kel\x02\x43", 5) + std::string(80, 'n'));
             return std::string();
         },
         [] { return list("long.kel"); }, {"-v", "long.kel"}, KELB_BAD_FORMAT, "long.kel",
         "damaged: the stored name is longer than 66 bytes", 0},
    };

    for (const failure_case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string skip = c.setup();
        if (!skip.empty()) {
            std::printf("[ SKIPPED  ] %s: %s\n", c.what, skip.c_str());
            continue;
        }
        failure_case expected = c;
        // No temporary file can be made in a read-only folder, and no
        // output is ever written there in place of one.
        if (c.system_error < 0 && (c.file == "ro/in.kel" || c.file == "ro/t.txt")) {
            expected.system_error = ro_error;
            expected.reason =
                "no temporary file can be made in this folder: " + std::generic_category().message(ro_error);
        }
        const outcome o = c.call();
        expect_cause(expected, o);
        // The program ends with the same status and, where standard error is
        // no terminal, says nothing more than before: its result line on
        // standard output, nothing on standard error.
        const kelb::test::run_result r = run_kelb(cwd_.dir.path(), c.args);
        EXPECT_EQ(r.status, c.code);
        EXPECT_EQ(r.out, std::string(" kelbrix: ") + kelb_result_message(c.code) + "\n");
        EXPECT_EQ(r.err, "");
        // On a terminal the reason follows, with the file it concerns.
        kelb::test::run_result t;
        if (!kelb::test::run_kelb_on_terminal(cwd_.dir.path(), c.args, t))
            continue;
        EXPECT_EQ(t.status, c.code);
        EXPECT_EQ(t.out, r.out);
        EXPECT_EQ(t.err, "kelb: " + (o.file.empty() ? "" : o.file + ": ") + o.reason + "\n");
    }
}

// The reasons of the program on a terminal, as a person sees them: a stored
// folder that is missing here, and the end of a damaged data section.
TEST_F(FailureCauses, TheProgramSaysWhyOnATerminal)
{
    write_file("f.txt", "some text that compresses, some text that compresses");
    fs::create_directories("sub");
    write_file("sub/f.txt", kelb::test::read_file("f.txt"));
    ASSERT_EQ(run_kelb(cwd_.dir.path(), {"-a", "sub/f.txt", "-o", "sub/f.kel"}).status, 0);
    fs::remove("sub/f.txt");
    const std::string text(3000, 'a');
    std::string kel = packed(text + "b", "notes.txt");
    write_file("notes.kel", kel.substr(0, kel.size() - 10));

    struct example {
        const char* what;
        std::string dir;
        std::vector<std::string> args;
        int status;
        std::string line;
    };
    const std::vector<example> examples = {
        {"a stored name whose folder is missing here", "sub", {"-e", "f.kel"}, KELB_IO_ERROR,
         "kelb: sub/f.txt: no folder \"sub\" here (stored names are restored below the current folder)\n"},
        {"data cut short", "", {"-e", "notes.kel"}, KELB_IO_ERROR,
         "kelb: notes.kel: damaged: the data ends after 2,928 of 3,001 bytes\n"},
        {"a file named on the command line as it shows", "", {"-e", "no\x1b[2J.kel"}, KELB_IO_ERROR,
         "kelb: no\\x1b[2J.kel: " + std::generic_category().message(ENOENT) + "\n"},
    };
    for (const example& ex : examples) {
        SCOPED_TRACE(ex.what);
        const std::string dir = ex.dir.empty() ? cwd_.dir.path() : cwd_.dir.file(ex.dir);
        kelb::test::run_result t;
        if (!kelb::test::run_kelb_on_terminal(dir, ex.args, t))
            GTEST_SKIP() << "no pseudo-terminal available";
        EXPECT_EQ(t.status, ex.status);
        EXPECT_EQ(t.out, std::string(" kelbrix: ") + kelb_result_message(ex.status) + "\n");
        EXPECT_EQ(t.err, ex.line);
    }
}

// A data section that ends early says how far it came.
TEST_F(FailureCauses, ADataSectionCutShortSaysHowFarItCame)
{
    const std::string text(3000, 'a');
    std::string kel = packed(text + "b", "ab.txt");
    write_file("ab.kel", kel.substr(0, kel.size() - 10));
    outcome o = expand("ab.kel");
    EXPECT_EQ(o.code, KELB_IO_ERROR);
    EXPECT_EQ(o.file, "ab.kel");
    EXPECT_EQ(o.reason.rfind("damaged: the data ends after ", 0), 0u) << o.reason;
    EXPECT_NE(o.reason.find(" of 3,001 bytes"), std::string::npos) << o.reason;
}

// An input cut short while it is read (here at the first progress report,
// after its first MiB) says how much of it there was.
TEST_F(FailureCauses, AnInputCutShortWhileReadSaysHowMuchThereWas)
{
#if defined(_WIN32)
    GTEST_SKIP() << "a file open on Windows cannot be cut short";
#else
    write_file("grow.bin", random_bytes(3 << 20, 4));
    kelb_compressor* c = kelb_compressor_create(1);
    kelb_compressor_set_progress(
        c,
        [](void*, unsigned long long, unsigned long long) {
            if (truncate("grow.bin", 1 << 20) != 0)
                std::abort();
        },
        nullptr);
    const outcome o = compress("grow.bin", nullptr, c);
    kelb_compressor_free(c);
    EXPECT_EQ(o.code, KELB_IO_ERROR);
    EXPECT_EQ(o.file, "grow.bin");
    EXPECT_EQ(o.reason, "ended after 1,048,576 of 3,145,728 bytes");
    EXPECT_FALSE(fs::exists("grow.kel"));
#endif
}

// An input that shrinks or changes while a job reads it, on one thread (a
// mapped input), two and every CPU (the parallel engines), at a point of
// the counting pass or of the encoding pass of -a, or of the decoding of
// -e: always status 4 with a reason, and no output. A change that keeps
// every byte's count is seen by the file's times.
TEST_F(FailureCauses, AnInputThatChangesWhileReadEndsWithStatus4)
{
#if defined(_WIN32)
    GTEST_SKIP() << "a file open on Windows cannot be cut short or written by another";
#else
    std::mt19937 rng(8);
    std::string text(24 << 20, '\0');
    for (char& ch : text)
        ch = static_cast<char>('w' + rng() % 4);
    const std::string kel = packed(text, "in.txt");

    // What the progress callback does to the file once it has read at
    // least at bytes.
    static struct {
        const char* file;
        unsigned long long at;
        int change; // 0 cut, 1 a byte value never counted, 2 two bytes traded
        bool done;
    } plan;
    const auto change = [](void*, unsigned long long done, unsigned long long total) {
        // The last report comes once the job is done: too late.
        if (plan.done || done < plan.at || done == total)
            return;
        plan.done = true;
        if (plan.change == 0) {
            if (truncate(plan.file, 1 << 20) != 0)
                std::abort();
            return;
        }
        FILE* f = std::fopen(plan.file, "r+b");
        if (f == nullptr)
            std::abort();
        if (plan.change == 1) {
            std::fseek(f, -1000, SEEK_END);
            std::fputc('Z', f);
        } else {
            char pair[2];
            std::fseek(f, -1000, SEEK_END);
            if (std::fread(pair, 1, 2, f) != 2)
                std::abort();
            std::swap(pair[0], pair[1]);
            std::fseek(f, -1000, SEEK_END);
            std::fwrite(pair, 1, 2, f);
        }
        std::fclose(f);
    };
    // Times in the past, so that any write moves them, however coarse the
    // file system's clock.
    const auto write_old = [](const char* name, const std::string& bytes) {
        write_file(name, bytes);
        const struct timespec past[2] = {{1000000000, 0}, {1000000000, 0}};
        if (utimensat(AT_FDCWD, name, past, 0) != 0)
            std::abort();
    };

    // One run of the job with the change planned; false when the change
    // never came while it ran.
    const auto run = [&](const char* pass, int threads, int kind, outcome& o) {
        const bool expanding = std::string(pass) == "decoding";
        fs::remove("in.txt");
        fs::remove("in.kel");
        plan = {expanding ? "in.kel" : "in.txt", std::string(pass) == "encoding" ? text.size() + 1ull : 1ull << 20,
                kind, false};
        if (expanding) {
            write_old("in.kel", kel);
            kelb_expander* e = kelb_expander_create(threads);
            kelb_expander_set_progress(e, change, nullptr);
            kelb_file_info info;
            o = taken(kelb_expand_file(e, "in.kel", &info), kelb_expander_last_error(e));
            kelb_expander_free(e);
        } else {
            write_old("in.txt", text);
            kelb_compressor* c = kelb_compressor_create(threads);
            kelb_compressor_set_progress(c, change, nullptr);
            o = compress("in.txt", nullptr, c);
            kelb_compressor_free(c);
        }
        return plan.done;
    };
    for (int threads : {1, 2, 0}) {
        for (int kind : {0, 1, 2}) {
            for (const char* pass : {"counting", "encoding", "decoding"}) {
                SCOPED_TRACE(std::string(pass) + ", change " + std::to_string(kind) + ", threads " +
                             std::to_string(threads));
                const bool expanding = std::string(pass) == "decoding";
                if (expanding && kind == 1)
                    continue; // any change of the data section is one of its bytes
                // Reports come as the job's own thread finds time for them:
                // a pass that many threads finish before its first report is
                // tried again.
                outcome o;
                bool changed = false;
                for (int attempt = 0; attempt < 10 && !changed; ++attempt)
                    changed = run(pass, threads, kind, o);
                ASSERT_TRUE(changed) << "the change was made while the job ran";
                EXPECT_EQ(o.code, KELB_IO_ERROR) << o.reason;
                EXPECT_EQ(o.file, expanding ? "in.kel" : "in.txt");
                EXPECT_FALSE(o.reason.empty());
                EXPECT_FALSE(fs::exists(expanding ? "in.txt" : "in.kel"));
            }
        }
    }
#endif
}

// A success leaves an empty record; the calls of the buffer forms and of
// the streaming expander keep one too, and a context that is NULL gets a
// record that says so.
TEST_F(FailureCauses, BufferCallsStreamsAndSuccessesKeepTheirRecords)
{
    kelb_compressor* c = kelb_compressor_create(1);
    kelb_expander* e = kelb_expander_create(1);
    unsigned char out[16];
    size_t len = 0;
    EXPECT_EQ(kelb_compress(c, "aab", 3, "a.txt", 0, out, sizeof out, &len), KELB_NO_MEMORY);
    const kelb_error* r = kelb_compressor_last_error(c);
    EXPECT_EQ(r->code, KELB_NO_MEMORY);
    EXPECT_STREQ(r->reason, "the compressed file takes 23 bytes, more than the 16 there is room for");
    EXPECT_EQ(len, 23u);
    EXPECT_EQ(kelb_compress(c, "aab", 3, "", 0, out, sizeof out, &len), KELB_BAD_ARGS);
    EXPECT_STREQ(kelb_compressor_last_error(c)->reason, "the stored name is empty");
    void* block = nullptr;
    ASSERT_EQ(kelb_compress_alloc(c, "aab", 3, "a.txt", 0, &block, &len), KELB_OK);
    r = kelb_compressor_last_error(c);
    EXPECT_EQ(r->code, KELB_OK);
    EXPECT_STREQ(r->reason, "");
    EXPECT_STREQ(r->file, "");

    EXPECT_EQ(kelb_expand(e, block, len, out, 2, &len), KELB_NO_MEMORY);
    EXPECT_STREQ(kelb_expander_last_error(e)->reason, "the original takes 3 bytes, more than the 2 there is room for");
    kelb_expander_set_limit(e, 2);
    void* back = nullptr;
    size_t back_len = 0;
    EXPECT_EQ(kelb_expand_alloc(e, block, 23, &back, &back_len), KELB_NO_MEMORY);
    EXPECT_STREQ(kelb_expander_last_error(e)->reason, "the original takes 3 bytes, more than the expander's limit of 2");
    kelb_expander_set_limit(e, 100);
    EXPECT_EQ(kelb_expander_last_error(e)->code, KELB_OK) << "a setter is a call too";
    EXPECT_EQ(kelb_expand(e, "Kex", 3, out, sizeof out, &len), KELB_BAD_FORMAT);
    EXPECT_STREQ(kelb_expander_last_error(e)->file, "");
    EXPECT_STREQ(kelb_expander_last_error(e)->reason,
                 "damaged: not a compressed file of this kind (its first bytes are not the magic)");

    kelb_dstream* s = kelb_dstream_create();
    size_t used = 0, made = 0;
    EXPECT_EQ(kelb_dstream_feed(s, block, 20, &used, out, sizeof out, &made), KELB_MORE);
    EXPECT_EQ(kelb_dstream_last_error(s)->code, KELB_MORE);
    EXPECT_STREQ(kelb_dstream_last_error(s)->reason, "");
    EXPECT_EQ(kelb_dstream_finish(s, out, sizeof out, &made), KELB_BAD_FORMAT);
    EXPECT_STREQ(kelb_dstream_last_error(s)->reason, "damaged: the tree ends inside a node");
    EXPECT_EQ(kelb_dstream_feed(s, nullptr, 1, &used, out, sizeof out, &made), KELB_BAD_ARGS);
    EXPECT_EQ(kelb_dstream_last_error(s)->code, KELB_BAD_ARGS);
    EXPECT_EQ(kelb_dstream_finish(s, out, sizeof out, &made), KELB_BAD_FORMAT);
    EXPECT_STREQ(kelb_dstream_last_error(s)->reason, "damaged: the tree ends inside a node")
        << "the file's failure stays until reset";
    EXPECT_EQ(kelb_dstream_reset(s), KELB_OK);
    EXPECT_STREQ(kelb_dstream_last_error(s)->reason, "");
    kelb_dstream_free(s);

    for (const kelb_error* none :
         {kelb_compressor_last_error(nullptr), kelb_expander_last_error(nullptr), kelb_dstream_last_error(nullptr)}) {
        EXPECT_EQ(none->code, KELB_BAD_ARGS);
        EXPECT_STRNE(none->reason, "");
    }
    kelb_free(block);
    kelb_compressor_free(c);
    kelb_expander_free(e);
}

} // namespace
