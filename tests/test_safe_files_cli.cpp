// kelb as a careful attacker and an unlucky user meet it: links in stored
// names and links planted while it runs, a full disk, an interrupt, inputs
// that are no files, outputs that are the terminal's, private files and
// names that would drive the terminal. In every case no file outside the
// current folder changes, and a failure leaves the folder as it was.
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <random>
#include <string>
#include <thread>
#include <vector>

#ifndef _WIN32
#include <fcntl.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include "file_snapshot.h"
#include "small_tmpfs.h"
#include "test_support.h"

namespace kelb::test {
namespace {

namespace fs = std::filesystem;

using namespace std::string_literals;
using files = std::map<std::string, std::string>;

const std::string IO_LINE = " kelbrix: file I/O error\n";
const std::string FORMAT_LINE = " kelbrix: invalid file-format\n";

// A compressed file that restores count bytes 'a' under the stored name: a
// one-leaf tree needs no data bits.
[[maybe_unused]] std::string one_leaf_kel(const std::string& stored, uint32_t count = 3)
{
    return header_bytes(3, stored, count) + pack_bits(node_bits(true, 'a'));
}

[[maybe_unused]] std::string success_line(const std::string& kel, const std::string& out)
{
    return "\n" + kel + " successfully decompressed into " + out;
}

#ifndef _WIN32

// Starts the built kelb in dir with stdout on out_fd (-1: /dev/null) and
// returns its process id; wait_status() collects it. in_child, when given,
// runs in the new process right before kelb replaces it (same process id).
pid_t spawn_kelb(const std::string& dir, const std::vector<std::string>& args, int out_fd = -1,
                 const std::function<void()>& in_child = {})
{
    std::vector<std::string> strings = kelb_command(args);
    std::vector<char*> argv;
    for (auto& s : strings)
        argv.push_back(s.data());
    argv.push_back(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
        // As a shell starts it: whatever this process ignores.
        signal(SIGPIPE, SIG_DFL);
        int null_fd = open("/dev/null", O_RDWR);
        if (null_fd < 0 || dup2(null_fd, 0) < 0 || dup2(out_fd >= 0 ? out_fd : null_fd, 1) < 0 ||
            dup2(null_fd, 2) < 0 || chdir(dir.c_str()) != 0)
            _exit(127);
        if (in_child)
            in_child();
        execv(argv[0], argv.data());
        _exit(127);
    }
    return pid;
}

// The exit status, or 1000 + the signal when kelb was killed by one.
int wait_status(pid_t pid)
{
    int ws = 0;
    while (waitpid(pid, &ws, 0) < 0)
        if (errno != EINTR)
            return -1;
    return WIFEXITED(ws) ? WEXITSTATUS(ws) : 1000 + WTERMSIG(ws);
}

// Whether kelb's process pid has its temporary output in dir now: a hidden
// .kelb- file there, or (on Linux) a file without a name that pid holds
// open in dir.
bool writing_output(pid_t pid, const std::string& dir)
{
    for (const auto& name : list_dir(dir))
        if (name.rfind(".kelb-", 0) == 0)
            return true;
    std::error_code ec;
    const std::string fds = "/proc/" + std::to_string(pid) + "/fd";
    for (const auto& fd : fs::directory_iterator(fds, ec)) {
        const std::string target = fs::read_symlink(fd.path(), ec).string();
        if (!ec && target.rfind(fs::canonical(dir).string() + "/#", 0) == 0)
            return true;
    }
    return false;
}

unsigned mode_of(const std::string& path)
{
    struct stat st;
    return stat(path.c_str(), &st) == 0 ? (st.st_mode & 07777u) : 0u;
}

#endif

// Bytes over four values in a fixed random order: codes of two bits, so
// that the compressed file is a quarter of the original.
[[maybe_unused]] std::string four_values(size_t len, uint32_t seed)
{
    std::mt19937 rng(seed);
    std::string s(len, '\0');
    for (char& c : s)
        c = static_cast<char>('w' + rng() % 4);
    return s;
}

TEST(StoredNames, AFolderLinkInTheStoredNameIsNeverEntered)
{
#if defined(_WIN32)
    GTEST_SKIP() << "symbolic links need privileges on Windows";
#else
    struct example {
        const char* what;
        std::string stored;
    };
    const example examples[] = {
        {"a new file behind the link", "dir/x"},
        {"an existing file behind the link", "dir/victim"},
        {"the link deeper down", "real/dir/victim"},
        {"a link to a file used as a folder", "file_link/x"},
        {"the link behind a backslash", "dir\\victim"},
        {"the link behind a drive and a backslash", "C:\\real\\dir\\victim"},
    };
    for (const auto& ex : examples) {
        SCOPED_TRACE(ex.what);
        temp_dir dir;
        const std::string work = dir.file("work");
        fs::create_directories(work + "/real");
        fs::create_directories(dir.file("elsewhere"));
        write_file(dir.file("elsewhere/victim"), "precious");
        write_file(dir.file("elsewhere/file"), "also precious");
        fs::create_directory_symlink("../elsewhere", work + "/dir");
        fs::create_directory_symlink("../../elsewhere", work + "/real/dir");
        fs::create_symlink("../elsewhere/file", work + "/file_link");
        write_file(work + "/x.kel", one_leaf_kel(ex.stored));
        const files before = snapshot(dir.path());

        run_result r = run_kelb(work, {"-e", "x.kel"});
        EXPECT_EQ(r.status, 4) << r.out;
        EXPECT_EQ(r.out, IO_LINE);
        EXPECT_EQ(snapshot(dir.path()), before);
    }
#endif
}

// Links at the output's names before the run: each is replaced as an entry
// (the backup name) or moved aside (the stored name), never written through.
TEST(StoredNames, LinksAtTheOutputAndBackupNamesAreNeverWrittenThrough)
{
#if defined(_WIN32)
    GTEST_SKIP() << "symbolic links need privileges on Windows";
#else
    struct example {
        const char* what;
        std::vector<std::string> args;
        std::string link;   // made in work/, pointing at ../outside
        std::string backup; // expected backup line's name, empty: none
        std::string written;
    };
    const example examples[] = {
        {"-e, a link at the backup name", {"-e", "x.kel"}, "t.bak", "t.bak", "t.txt"},
        {"-e, a link at the stored name", {"-e", "x.kel"}, "t.txt", "t.bak", "t.txt"},
        {"-a, a link at the derived name", {"-a", "in.txt"}, "in.kel", "", "in.kel"},
        {"-a, a link at the -o name", {"-a", "in.txt", "-o", "out.kel"}, "out.kel", "", "out.kel"},
    };
    for (const auto& ex : examples) {
        SCOPED_TRACE(ex.what);
        temp_dir dir;
        const std::string work = dir.file("work");
        fs::create_directories(work);
        write_file(dir.file("outside"), "precious");
        write_file(work + "/x.kel", one_leaf_kel("t.txt"));
        write_file(work + "/in.txt", "some text");
        if (ex.link != "t.txt")
            write_file(work + "/t.txt", "old");
        fs::create_symlink("../outside", work + "/" + ex.link);

        run_result r = run_kelb(work, ex.args);
        EXPECT_EQ(r.status, 0) << r.out;
        if (!ex.backup.empty()) {
            EXPECT_EQ(r.out, "\na backup file is in " + ex.backup + success_line("x.kel", "t.txt"));
        }
        EXPECT_EQ(read_file(dir.file("outside")), "precious");
        EXPECT_EQ(fs::symlink_status(work + "/" + ex.written).type(), fs::file_type::regular);
        for (const auto& name : list_dir(work))
            EXPECT_EQ(name.find(".kelb-"), std::string::npos) << name;
    }
#endif
}

// A loop plants links at the stored name and at the backup name while kelb
// restores, so that they land between kelb's steps: whatever kelb finds
// there, the files the links point at never change.
TEST(StoredNames, LinksPlantedWhileKelbRunsAreNeverWrittenThrough)
{
#if defined(_WIN32)
    GTEST_SKIP() << "symbolic links need privileges on Windows";
#else
    temp_dir dir;
    const std::string work = dir.file("work");
    fs::create_directories(work);
    write_file(dir.file("outside"), "precious");
    write_file(dir.file("outside.bak"), "precious too");
    write_file(work + "/x.kel", one_leaf_kel("t.txt", 1u << 20));
    const std::string target = work + "/t.txt";
    const std::string backup = work + "/t.bak";

    std::atomic<bool> stop{false};
    std::thread planter([&] {
        while (!stop.load()) {
            symlink("../outside", target.c_str());
            symlink("../outside.bak", backup.c_str());
        }
    });
    for (int run = 0; run < 150; ++run) {
        pid_t pid = spawn_kelb(work, {"-e", "x.kel"});
        int status = wait_status(pid);
        EXPECT_TRUE(status == 0 || status == 4) << status;
        unlink(target.c_str());
        unlink(backup.c_str());
    }
    stop.store(true);
    planter.join();
    unlink(target.c_str());
    unlink(backup.c_str());
    EXPECT_EQ(read_file(dir.file("outside")), "precious");
    EXPECT_EQ(read_file(dir.file("outside.bak")), "precious too");
    EXPECT_EQ(list_dir(dir.path()), (std::vector<std::string>{"outside", "outside.bak", "work"}));
    EXPECT_EQ(list_dir(work), (std::vector<std::string>{"x.kel"}));
#endif
}

// Names with control characters, and as every message shows them.
struct control_name {
    const char* what;
    std::string stored;
    std::string shown;
};
[[maybe_unused]] std::vector<control_name> control_names()
{
    return {
        {"a window title", "\x1b]0;owned\x07t.txt", "\\x1b]0;owned\\x07t.txt"},
        {"a forged line", "t\nx.kel successfully decompressed into t", "t\\x0ax.kel successfully decompressed into t"},
        {"a carriage return and DEL", "t\r\x7f.txt", "t\\x0d\\x7f.txt"},
        {"a raw C1 byte", "t\x9b" "2J.txt", "t\\x9b2J.txt"},
        {"a C1 character in UTF-8", "t\xc2\x9b" "2J.txt", "t\\xc2\\x9b2J.txt"},
        {"valid UTF-8 as it is", "r\xc3\xa9sum\xc3\xa9.txt", "r\xc3\xa9sum\xc3\xa9.txt"},
    };
}

// out is before_ratio, then a ratio (which grows with the stored name: it
// is not what these tests look at).
[[maybe_unused]] void expect_ratio_line(const std::string& out, const std::string& before_ratio)
{
    EXPECT_EQ(out.substr(0, before_ratio.size()), before_ratio);
    EXPECT_EQ(out.substr(std::min(out.size(), before_ratio.size())).find_first_not_of("0123456789.%"),
              std::string::npos)
        << out;
}

TEST(StoredNames, ControlCharactersInNamesPrintEscaped)
{
#if defined(_WIN32)
    GTEST_SKIP() << "Windows file names cannot hold control characters";
#else
    for (const auto& ex : control_names()) {
        SCOPED_TRACE(ex.what);
        temp_dir dir;
        const std::string kel = one_leaf_kel(ex.stored);
        write_file(dir.file("x.kel"), kel);

        run_result v = run_kelb(dir.path(), {"-v", "x.kel"});
        EXPECT_EQ(v.status, 0);
        expect_ratio_line(v.out, "\n" + ex.shown + " compressed in x.kel ");

        write_file(dir.file(ex.stored), "old");
        run_result e = run_kelb(dir.path(), {"-e", "x.kel"});
        EXPECT_EQ(e.status, 0) << e.out;
        // The backup name is the stored name cut at its first '.'.
        std::string backup_shown = ex.shown.substr(0, ex.shown.find('.')) + ".bak";
        EXPECT_EQ(e.out, "\na backup file is in " + backup_shown + success_line("x.kel", ex.shown));
        EXPECT_EQ(read_file(dir.file(ex.stored)), "aaa");
    }
#endif
}

// Names given on the command line print as stored ones do: the original and
// the output of -a, the compressed file of -e and -v.
TEST(StoredNames, NamesGivenOnTheCommandLinePrintEscapedToo)
{
#if defined(_WIN32)
    GTEST_SKIP() << "Windows file names cannot hold control characters";
#else
    for (const auto& ex : control_names()) {
        SCOPED_TRACE(ex.what);
        temp_dir dir;
        write_file(dir.file(ex.stored), "aaa");
        const std::string kel = ex.stored + ".kel";
        const std::string kel_shown = ex.shown + ".kel";

        run_result a = run_kelb(dir.path(), {"-a", ex.stored, "-o", kel});
        EXPECT_EQ(a.status, 0);
        expect_ratio_line(a.out, "\n" + ex.shown + " successfully compressed into " + kel_shown + " ");

        run_result v = run_kelb(dir.path(), {"-v", kel});
        EXPECT_EQ(v.status, 0);
        expect_ratio_line(v.out, "\n" + ex.shown + " compressed in " + kel_shown + " ");

        std::remove(dir.file(ex.stored).c_str());
        run_result e = run_kelb(dir.path(), {"-e", kel});
        EXPECT_EQ(e.status, 0);
        EXPECT_EQ(e.out, success_line(kel_shown, ex.shown));
        EXPECT_EQ(read_file(dir.file(ex.stored)), "aaa");
    }
#endif
}

TEST(Inputs, ThingsThatAreNoFilesAreRefusedWithoutWaiting)
{
#if defined(_WIN32)
    GTEST_SKIP() << "Windows has no named pipes in the file system, /proc or /dev";
#else
    // The alarm is no measure of speed: it turns a wait that never ends into
    // a failure.
    temp_dir dir;
    ASSERT_EQ(mkfifo(dir.file("pipe").c_str(), 0600), 0);
    write_file(dir.file("s.kel"), "older archive");
    struct example {
        const char* what;
        std::vector<std::string> args;
    };
    const example examples[] = {
        {"-a of a pipe", {"-a", "pipe", "-o", "s.kel"}},
        {"-e of a pipe", {"-e", "pipe"}},
        {"-v of a pipe", {"-v", "pipe"}},
        {"-a of a /proc file that measures 0", {"-a", "/proc/self/status", "-o", "s.kel"}},
        {"-a of a character device", {"-a", "/dev/zero", "-o", "s.kel"}},
    };
    std::vector<example> all(std::begin(examples), std::end(examples));
    // A file of /sys measures a whole page and holds a few bytes.
    const char* sys_file = "/sys/kernel/mm/transparent_hugepage/enabled";
    if (fs::exists(sys_file) && fs::file_size(sys_file) > read_file(sys_file).size())
        all.push_back({"-a of a file that holds less than it measures", {"-a", sys_file, "-o", "s.kel"}});
    const files before = snapshot(dir.path());
    for (const auto& ex : all) {
        SCOPED_TRACE(ex.what);
        alarm(60);
        run_result r = run_kelb(dir.path(), ex.args);
        alarm(0);
        EXPECT_EQ(r.status, 4);
        EXPECT_EQ(r.out, IO_LINE);
        EXPECT_EQ(snapshot(dir.path()), before);
    }
#endif
}

TEST(Outputs, AnOutputThatIsTheStandardOutputIsRefused)
{
#if defined(_WIN32)
    GTEST_SKIP() << "the test starts kelb with fork and /dev/stdout, which Windows lacks";
#else
    struct example {
        const char* what;
        std::vector<std::string> args;
    };
    const example examples[] = {
        {"-o /dev/stdout", {"-a", "-o", "/dev/stdout", "in.txt"}},
        {"-o names the file stdout goes to", {"-a", "in.txt", "-o", "out.kel"}},
        {"-e over the file stdout goes to", {"-e", "x.kel"}},
    };
    for (const auto& ex : examples) {
        SCOPED_TRACE(ex.what);
        temp_dir dir;
        write_file(dir.file("in.txt"), "some text");
        write_file(dir.file("x.kel"), one_leaf_kel("out.kel"));
        int fd = open(dir.file("out.kel").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        ASSERT_GE(fd, 0);
        pid_t pid = spawn_kelb(dir.path(), ex.args, fd);
        close(fd);
        EXPECT_EQ(wait_status(pid), 4);
        EXPECT_EQ(read_file(dir.file("out.kel")), IO_LINE);
        EXPECT_EQ(list_dir(dir.path()), (std::vector<std::string>{"in.txt", "out.kel", "x.kel"}));
    }
    // The null device swallows both: writing the archive there is fine.
    temp_dir dir;
    write_file(dir.file("in.txt"), "some text");
    int fd = open("/dev/null", O_WRONLY);
    pid_t pid = spawn_kelb(dir.path(), {"-a", "in.txt", "-o", "/dev/null"}, fd);
    close(fd);
    EXPECT_EQ(wait_status(pid), 0);
    EXPECT_EQ(list_dir(dir.path()), (std::vector<std::string>{"in.txt"}));
#endif
}

// Where no temporary file can be made beside an existing output, the
// output is never written in place: status 4, and it stays as it was. A
// file system out of inodes, a folder the user cannot write (with an
// output the user can), and all the names kelb once used for temporary
// files planted as links beforehand, beside an output that is a link to a
// file outside.
TEST(Outputs, AnExistingFileIsNeverWrittenInPlace)
{
#if defined(_WIN32)
    GTEST_SKIP() << "tmpfs mounts, other users and symbolic links are POSIX facilities here";
#else
    const std::string text = four_values(2'000'000, 11);
    {
        SCOPED_TRACE("no inode left");
        if (geteuid() != 0) {
            std::printf("[ SKIPPED  ] no inode left: mounting a small tmpfs needs the superuser\n");
        } else {
            temp_dir dir;
            const std::string mnt = dir.file("mnt");
            fs::create_directories(mnt);
            // The root folder and the two files take the three inodes.
            if (mount("tmpfs", mnt.c_str(), "tmpfs", 0, "size=8m,nr_inodes=3") != 0) {
                std::printf("[ SKIPPED  ] no inode left: tmpfs cannot be mounted here: %s\n", std::strerror(errno));
            } else {
                struct unmount_guard {
                    std::string path;
                    ~unmount_guard() { umount2(path.c_str(), MNT_DETACH); }
                } guard{mnt};
                write_file(mnt + "/x.txt", text);
                write_file(mnt + "/x.kel", "an older archive");
                const files before = snapshot(mnt);
                run_result r = run_kelb(mnt, {"-a", "x.txt"});
                EXPECT_EQ(r.status, 4);
                EXPECT_EQ(r.out, IO_LINE);
                EXPECT_EQ(snapshot(mnt), before);
            }
        }
    }
    {
        SCOPED_TRACE("a folder the user cannot write");
        if (geteuid() != 0) {
            std::printf("[ SKIPPED  ] a folder the user cannot write: running kelb as another user needs the superuser\n");
        } else {
            temp_dir dir;
            ASSERT_EQ(chmod(dir.path().c_str(), 0755), 0);
            write_file(dir.file("big.txt"), text);
            write_file(dir.file("big.kel"), "an older archive, the other user's to write");
            ASSERT_EQ(chown(dir.file("big.kel").c_str(), 65534, 65534), 0);
            const files before = snapshot(dir.path());
            const pid_t pid = spawn_kelb(dir.path(), {"-a", "big.txt"}, -1, [] {
                if (setgid(65534) != 0 || setuid(65534) != 0)
                    _exit(126);
            });
            EXPECT_EQ(wait_status(pid), 4);
            EXPECT_EQ(snapshot(dir.path()), before);
        }
    }
    {
        SCOPED_TRACE("the old temporary names planted as links");
        temp_dir dir;
        fs::create_directories(dir.file("work"));
        fs::create_directories(dir.file("outside"));
        write_file(dir.file("outside/v1"), "a file outside");
        write_file(dir.file("work/y.txt"), text);
        fs::create_symlink("../outside/v1", dir.file("work/y.kel"));
        const pid_t pid = spawn_kelb(dir.file("work"), {"-a", "y.txt"}, -1, [] {
            char name[64];
            for (int i = 0; i < 100; ++i) {
                std::snprintf(name, sizeof name, ".kelb-%ld-%d-%d.tmp", static_cast<long>(getpid()), i, i);
                if (symlink("../outside/v1", name) != 0)
                    _exit(125);
            }
        });
        EXPECT_EQ(wait_status(pid), 0);
        EXPECT_EQ(read_file(dir.file("outside/v1")), "a file outside");
        EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(dir.file("work/y.kel"))))
            << "the link is replaced, not written through";
        EXPECT_EQ(mode_of(dir.file("work/y.kel")), mode_of(dir.file("work/y.txt")));
    }
#endif
}

// SIGKILL, which no handler sees, while a large input is compressed or
// restored: on Linux the unfinished output never had a name, so nothing
// is left.
TEST(Outputs, SigkillLeavesNothingBehind)
{
#if !defined(__linux__)
    GTEST_SKIP() << "temporary files without a name are a Linux facility";
#else
#ifdef KELB_EMULATOR
    GTEST_SKIP() << "qemu-user's own files in the folder of a killed run are not kelb's";
#endif
    temp_dir dir;
    const size_t big = size_t{200} << 20;
    write_file(dir.file("big.dat"), four_values(big, 7));
    ASSERT_EQ(run_kelb(dir.path(), {"-a", "big.dat", "-o", "big.kel"}).status, 0);
    fs::create_directories(dir.file("src"));
    fs::rename(dir.file("big.dat"), dir.file("src/big.dat"));
    write_file(dir.file("big.dat"), "the file before");
    write_file(dir.file("old.kel"), "an older archive");
    const files before = snapshot(dir.path());
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"-a", "src/big.dat", "-o", "old.kel"}, std::vector<std::string>{"-e", "big.kel"}}) {
        SCOPED_TRACE(args[0]);
        pid_t pid = spawn_kelb(dir.path(), args);
        while (!writing_output(pid, dir.path())) {
            int ws = 0;
            ASSERT_NE(waitpid(pid, &ws, WNOHANG), pid) << "the job ended before it could be killed";
        }
        kill(pid, SIGKILL);
        EXPECT_EQ(wait_status(pid), 1000 + SIGKILL);
        EXPECT_EQ(snapshot(dir.path()), before);
    }
#endif
}

// A limit on the size of the files a process may write (ulimit -f): the
// write past it fails as on a full disk, status 4, nothing left.
TEST(Outputs, AFileSizeLimitEndsWithAnIoErrorAndLeavesNothing)
{
#if defined(_WIN32)
    GTEST_SKIP() << "Windows has no limit on the size of the files a process writes";
#else
#ifdef KELB_EMULATOR
    GTEST_SKIP() << "qemu-user takes SIGXFSZ itself rather than passing the program's choice on";
#endif
    temp_dir dir;
    write_file(dir.file("in.txt"), four_values(5'000'000, 9));
    write_file(dir.file("in.kel"), "an older archive");
    const files before = snapshot(dir.path());
    const pid_t pid = spawn_kelb(dir.path(), {"-a", "in.txt"}, -1, [] {
        const struct rlimit cap = {1'024'000, 1'024'000};
        if (setrlimit(RLIMIT_FSIZE, &cap) != 0)
            _exit(126);
    });
    EXPECT_EQ(wait_status(pid), 4);
    EXPECT_EQ(snapshot(dir.path()), before);
#endif
}

// Two restores of one stored name at once, many times over, over an
// existing file: no result that a run reported is ever lost. Either both
// succeed one after the other (the later backs up the earlier's result),
// or one ends with status 4 and leaves the other's result and the backup.
TEST(Outputs, TwoRestoresOfOneNameNeverLoseAResult)
{
#if defined(_WIN32)
    GTEST_SKIP() << "the test starts two kelb at once with fork";
#else
    temp_dir dir;
    const std::string a = four_values(3'000'000, 21);
    const std::string b = four_values(3'000'000, 22);
    for (const auto& [name, text] : {std::pair{"a", a}, std::pair{"b", b}}) {
        write_file(dir.file("x.txt"), text);
        ASSERT_EQ(run_kelb(dir.path(), {"-a", "x.txt", "-o", std::string(name) + ".kel"}).status, 0);
    }
    for (int run = 0; run < 20; ++run) {
        SCOPED_TRACE(run);
        write_file(dir.file("x.txt"), "the original");
        fs::remove(dir.file("x.bak"));
        const pid_t pa = spawn_kelb(dir.path(), {"-e", "a.kel"});
        const pid_t pb = spawn_kelb(dir.path(), {"-e", "b.kel"});
        const int sa = wait_status(pa);
        const int sb = wait_status(pb);
        const std::string now = read_file(dir.file("x.txt"));
        const std::string bak = read_file(dir.file("x.bak"));
        ASSERT_TRUE((sa == 0 || sa == 4) && (sb == 0 || sb == 4) && (sa == 0 || sb == 0)) << sa << " " << sb;
        if (sa == 0 && sb == 0) {
            EXPECT_TRUE((now == a && bak == b) || (now == b && bak == a)) << "one result lost";
        } else {
            EXPECT_EQ(now, sa == 0 ? a : b);
            EXPECT_EQ(bak, "the original");
        }
        for (const auto& name : list_dir(dir.path()))
            EXPECT_NE(name.rfind(".kelb-", 0), 0u) << name;
    }
#endif
}

TEST(Outputs, NoOutputGrantsMoreAccessThanItsSource)
{
#if defined(_WIN32)
    GTEST_SKIP() << "Windows files have no POSIX permission bits";
#else
    // Each output takes its source's permission bits, whatever the umask
    // (as gzip does), and never its set-id or sticky bits.
    struct example {
        unsigned source;   // of the original
        unsigned archive;  // of the .kel
        unsigned kel_set;  // the .kel's mode before -e
        unsigned restored; // of the restored file
        mode_t mask;       // the umask kelb runs under
    };
    const example examples[] = {
        {0600, 0600, 0600, 0600, 022},
        {0644, 0644, 0644, 0644, 022},
        {0640, 0640, 0640, 0640, 022},
        {0666, 0666, 0644, 0644, 022},
        {0755, 0755, 0600, 0600, 022},
        {0644, 0644, 0400, 0400, 022},
        {0644, 0644, 0604, 0604, 077},
        {04755, 0755, 02750, 0750, 022},
    };
    const mode_t old_mask = umask(022);
    for (const auto& ex : examples) {
        SCOPED_TRACE(std::to_string(ex.source) + " " + std::to_string(ex.kel_set));
        umask(ex.mask);
        temp_dir dir;
        write_file(dir.file("p.txt"), "private words");
        write_file(dir.file("p.kel"), "an older archive, readable by all");
        ASSERT_EQ(chmod(dir.file("p.kel").c_str(), 0644), 0);
        ASSERT_EQ(chmod(dir.file("p.txt").c_str(), ex.source), 0);
        ASSERT_EQ(run_kelb(dir.path(), {"-a", "p.txt"}).status, 0);
        EXPECT_EQ(mode_of(dir.file("p.kel")), ex.archive);

        ASSERT_EQ(chmod(dir.file("p.kel").c_str(), ex.kel_set), 0);
        fs::remove(dir.file("p.txt"));
        ASSERT_EQ(run_kelb(dir.path(), {"-e", "p.kel"}).status, 0);
        EXPECT_EQ(mode_of(dir.file("p.txt")), ex.restored);
        EXPECT_EQ(read_file(dir.file("p.txt")), "private words");
    }
    umask(old_mask);
#endif
}

// A file compressed and restored comes back with its permission bits and
// its modification time, as with gzip: the .kel takes both from the
// original, the restored file both from the .kel.
TEST(Outputs, ModeAndTimeTravelThroughBothCommands)
{
#if defined(_WIN32)
    GTEST_SKIP() << "Windows files have no POSIX permission bits";
#else
    temp_dir dir;
    const std::string text = four_values(100'000, 3);
    write_file(dir.file("tool.sh"), text);
    ASSERT_EQ(chmod(dir.file("tool.sh").c_str(), 0755), 0);
    // 2020-06-15 12:34:56.789 UTC.
    const struct timespec when[2] = {{1592224496, 0}, {1592224496, 789000000}};
    ASSERT_EQ(utimensat(AT_FDCWD, dir.file("tool.sh").c_str(), when, 0), 0);
    const auto modified = [](const std::string& path) {
        struct stat st;
        return stat(path.c_str(), &st) == 0 ? std::pair{int64_t{st.st_mtim.tv_sec}, long{st.st_mtim.tv_nsec}}
                                            : std::pair{int64_t{-1}, 0L};
    };
    const std::pair<int64_t, long> original{1592224496, 789000000};

    ASSERT_EQ(run_kelb(dir.path(), {"-a", "tool.sh"}).status, 0);
    EXPECT_EQ(mode_of(dir.file("tool.kel")), 0755u);
    EXPECT_EQ(modified(dir.file("tool.kel")), original);

    fs::remove(dir.file("tool.sh"));
    ASSERT_EQ(run_kelb(dir.path(), {"-e", "tool.kel"}).status, 0);
    EXPECT_EQ(read_file(dir.file("tool.sh")), text);
    EXPECT_EQ(mode_of(dir.file("tool.sh")), 0755u);
    EXPECT_EQ(modified(dir.file("tool.sh")), original);
#endif
}

// A FIFO with a reader and a character device as the output of -a: every
// byte written, no seek, status 0, and the ratio of the bytes written.
TEST(Outputs, AFifoOrADeviceGetsEveryByte)
{
#if defined(_WIN32)
    GTEST_SKIP() << "Windows has no named pipes in the file system";
#else
    temp_dir dir;
    write_file(dir.file("in.txt"), four_values(3'000'000, 4));
    const run_result ref = run_kelb(dir.path(), {"-a", "in.txt", "-o", "ref.kel"});
    ASSERT_EQ(ref.status, 0);
    const std::string packed = read_file(dir.file("ref.kel"));
    const std::string ratio = ref.out.substr(ref.out.rfind(' '));

    ASSERT_EQ(mkfifo(dir.file("fifo").c_str(), 0600), 0);
    std::string got;
    std::thread reader([&] { got = read_file(dir.file("fifo")); });
    alarm(60);
    const run_result r = run_kelb(dir.path(), {"-a", "in.txt", "-o", "fifo"});
    reader.join();
    alarm(0);
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(r.out, "\nin.txt successfully compressed into fifo" + ratio);
    EXPECT_TRUE(got == packed) << got.size() << " bytes of " << packed.size();

    const run_result null = run_kelb(dir.path(), {"-a", "in.txt", "-o", "/dev/null"});
    EXPECT_EQ(null.status, 0);
    EXPECT_EQ(null.out, "\nin.txt successfully compressed into /dev/null" + ratio);
#endif
}

TEST(TreeReader, ALeafCutShortIsRefused)
{
    temp_dir dir;
    write_file(dir.file("a.txt"), std::string(1 << 20, 'A'));
    ASSERT_EQ(run_kelb(dir.path(), {"-a", "a.txt"}).status, 0);
    std::string kel = read_file(dir.file("a.kel"));
    const size_t tree_at = header_bytes(2, "a.txt", 0).size();
    ASSERT_EQ(kel.substr(tree_at, 2), "\xA0\x80"s) << "the one-leaf tree of 'A'";
    // Cut inside the leaf's value byte: it would restore 1 MiB of 0x20.
    write_file(dir.file("a.kel"), kel.substr(0, tree_at + 1));
    fs::remove(dir.file("a.txt"));

    run_result r = run_kelb(dir.path(), {"-e", "a.kel"});
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out, FORMAT_LINE);
    EXPECT_EQ(list_dir(dir.path()), (std::vector<std::string>{"a.kel"}));
}

// A small tmpfs fills up under both commands: status 4, and the mount holds
// what it held before. Mounting needs the superuser.
TEST(FullDisk, BothCommandsFailWithAnIoErrorAndLeaveNothing)
{
#if defined(_WIN32)
    GTEST_SKIP() << "mounting a small tmpfs is a Linux facility";
#else
    temp_dir dir;
    small_tmpfs tmp(dir, "size=512k");
    if (!tmp)
        GTEST_SKIP() << tmp.why_not;
    const std::string& mnt = tmp.path;

    // Random bytes do not compress: the archive is as large as the input,
    // four times the room there is.
    std::mt19937 rng(3);
    std::string data(2 << 20, '\0');
    for (char& c : data)
        c = static_cast<char>(rng());
    write_file(dir.file("big.dat"), data);
    ASSERT_EQ(run_kelb(dir.path(), {"-a", "big.dat", "-o", "big.kel"}).status, 0);
    write_file(mnt + "/big.dat", "the file before");
    write_file(mnt + "/old.kel", "an older archive");
    const files before = snapshot(dir.path());

    run_result a = run_kelb(dir.path(), {"-a", "big.dat", "-o", "mnt/old.kel"});
    EXPECT_EQ(a.status, 4) << a.out;
    EXPECT_EQ(a.out, IO_LINE);
    EXPECT_EQ(snapshot(dir.path()), before);

    run_result e = run_kelb(mnt, {"-e", "../big.kel"});
    EXPECT_EQ(e.status, 4) << e.out;
    EXPECT_EQ(e.out, IO_LINE);
    EXPECT_EQ(snapshot(dir.path()), before);
#endif
}

// A file of 19 bytes that announces an original of 4 GiB - 1 (one leaf, no
// data bits): -e compares that with the room of the output's file system
// and refuses it before writing a byte.
TEST(FullDisk, ADiskBombIsRefusedBeforeAByteIsWritten)
{
#if defined(_WIN32)
    GTEST_SKIP() << "mounting a small tmpfs is a Linux facility";
#else
    temp_dir dir;
    small_tmpfs tmp(dir, "size=2m");
    if (!tmp)
        GTEST_SKIP() << tmp.why_not;
    const std::string& mnt = tmp.path;
    const std::string bomb = one_leaf_kel("zeros.bi", 0xFFFFFFFFu);
    ASSERT_EQ(bomb.size(), 19u);
    write_file(mnt + "/bomb.kel", bomb);
    const files before = snapshot(mnt);
    const run_result r = run_kelb(mnt, {"-e", "bomb.kel"});
    EXPECT_EQ(r.status, 4);
    EXPECT_EQ(r.out, IO_LINE);
    EXPECT_EQ(snapshot(mnt), before);
#endif
}

// A reader of the messages that has gone (kelb -a f | true) loses them, as
// any write to a closed pipe loses its bytes; the status stays the job's.
TEST(Interrupts, AClosedPipeOnStandardOutputLosesTheMessageNotTheJob)
{
#if defined(_WIN32)
    GTEST_SKIP() << "Windows has no SIGPIPE";
#else
    temp_dir dir;
    write_file(dir.file("in.txt"), four_values(100000, 3));
    struct example {
        const char* what;
        std::vector<std::string> args;
        int status;
        const char* made; // the file the job leaves, whole
    };
    const example examples[] = {
        {"-a", {"-a", "in.txt", "-o", "out.kel"}, 0, "out.kel"},
        {"-v", {"-v", "out.kel"}, 0, nullptr},
        {"-e with a backup", {"-e", "out.kel"}, 0, "in.bak"},
        {"-?", {"-?"}, 0, nullptr},
        {"a failure", {"-e", "missing.kel"}, 4, nullptr},
    };
    for (const auto& ex : examples) {
        SCOPED_TRACE(ex.what);
        int fds[2];
        ASSERT_EQ(pipe(fds), 0);
        close(fds[0]);
        const pid_t pid = spawn_kelb(dir.path(), ex.args, fds[1]);
        close(fds[1]);
        EXPECT_EQ(wait_status(pid), ex.status);
        if (ex.made != nullptr) {
            EXPECT_TRUE(file_exists(dir.file(ex.made)));
        }
    }
    EXPECT_EQ(read_file(dir.file("in.txt")), four_values(100000, 3));
    EXPECT_EQ(read_file(dir.file("in.bak")), four_values(100000, 3));
#endif
}

// SIGINT and SIGTERM while a large input is compressed or restored: kelb
// ends with 128 + the signal, and the folder is as it was before the run.
// The signal goes out once the temporary output has appeared (a hidden
// file, or on Linux one without a name), so it lands while the data is
// being written.
TEST(Interrupts, ASignalInTheMiddleLeavesTheFolderAsBefore)
{
#if defined(_WIN32)
    GTEST_SKIP() << "Windows has no SIGINT/SIGTERM to send to another process";
#else
#ifdef KELB_EMULATOR
    GTEST_SKIP() << "qemu-user does not reliably hand a signal sent to it to the program's handlers";
#endif
    temp_dir dir;
    const size_t big = size_t{300} << 20;
    write_file(dir.file("big.dat"), four_values(big, 5));
    ASSERT_EQ(run_kelb(dir.path(), {"-a", "big.dat", "-o", "big.kel"}).status, 0);
    write_file(dir.file("old.kel"), "an older archive");
    write_file(dir.file("big.dat"), "the file before");
    // -a needs the large original back; it lives in src/.
    fs::create_directories(dir.file("src"));
    write_file(dir.file("src/big.dat"), four_values(big, 5));
    const files before = snapshot(dir.path());

    struct example {
        const char* what;
        std::vector<std::string> args;
        std::string folder; // where the temporary file appears
    };
    const example examples[] = {
        {"-a", {"-a", "src/big.dat", "-o", "old.kel"}, ""},
        {"-e", {"-e", "big.kel"}, ""},
    };
    const uintmax_t packed_len = fs::file_size(dir.file("big.kel"));
    auto put_back = [&] {
        write_file(dir.file("old.kel"), "an older archive");
        write_file(dir.file("big.dat"), "the file before");
        fs::remove(dir.file("big.bak"));
        fs::remove(dir.file("old.bak"));
    };
    // A signal that came after the output was renamed into place finds a
    // whole job done: no temporary file left, the output complete.
    auto finished_whole = [&](const example& ex) {
        for (const auto& name : list_dir(dir.path()))
            if (name.rfind(".kelb-", 0) == 0)
                return false;
        return ex.args[0] == "-a" ? fs::file_size(dir.file("old.kel")) == packed_len
                                  : fs::file_size(dir.file("big.dat")) == big;
    };
    for (const auto& ex : examples) {
        for (int sig : {SIGINT, SIGTERM}) {
            SCOPED_TRACE(std::string(ex.what) + " " + strsignal(sig));
            int status = 0;
            // A run that ends before the signal proves nothing, and neither
            // does a signal that arrives once the job is done; both are tried
            // again.
            for (int attempt = 0; attempt < 40; ++attempt) {
                pid_t pid = spawn_kelb(dir.path(), ex.args);
                bool seen = false;
                while (!seen) {
                    seen = writing_output(pid, dir.path());
                    int ws = 0;
                    if (!seen && waitpid(pid, &ws, WNOHANG) == pid) {
                        pid = -1;
                        break;
                    }
                }
                if (pid < 0) {
                    put_back();
                    continue;
                }
                kill(pid, sig);
                status = wait_status(pid);
                if (status != 0 && snapshot(dir.path()) == before)
                    break;
                if (!finished_whole(ex))
                    break;
                put_back();
                status = 0;
            }
            EXPECT_EQ(status, 128 + sig);
            EXPECT_EQ(snapshot(dir.path()), before);
        }
    }
#endif
}

} // namespace
} // namespace kelb::test
