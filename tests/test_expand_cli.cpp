// kelb -e as the user runs it: restoring under the stored name, the backup of
// an existing file, the safe form of stored names that point elsewhere, the
// refusals and failures, and round trips of many inputs through -a and -e.
// Every case checks that no other file changed.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <random>
#include <string>
#include <vector>

#ifndef _WIN32
#include <sys/stat.h>
#include <unistd.h>
#endif

#include "dos_names.h"
#include "file_snapshot.h"
#include "test_support.h"

namespace kelb::test {
namespace {

namespace fs = std::filesystem;
using namespace std::string_literals;
using files = std::map<std::string, std::string>;

const std::string A_KEL = "Kel\x02\x05" "a.txt" + le32(3) + le32(3) + "\x00\xd8\xac\x20\xc0"s;

// A compressed file that restores count bytes 'a' under the stored name:
// a one-leaf tree needs no data bits.
std::string one_leaf_kel(const std::string& stored, uint32_t count = 3)
{
    return header_bytes(3, stored, count) + pack_bits(node_bits(true, 'a'));
}

std::string success_line(const std::string& kel, const std::string& out)
{
    return "\n" + kel + " successfully decompressed into " + out;
}

std::string backup_line(const std::string& backup) { return "\na backup file is in " + backup; }

// Writes every file of the map under dir, making directories on the way.
void populate(const std::string& dir, const files& contents)
{
    for (const auto& [name, bytes] : contents) {
        fs::path p = fs::path(dir) / name;
        fs::create_directories(p.parent_path());
        if (bytes == "<dir>")
            fs::create_directories(p);
        else
            write_file(p.string(), bytes);
    }
}

TEST(ExpandCommand, RestoresTheWholeFileExampleUnderItsStoredName)
{
    for (const std::string kel_name : {"a.kel", "copy.kel"}) {
        SCOPED_TRACE(kel_name);
        temp_dir dir;
        write_file(dir.file(kel_name), A_KEL);
        run_result r = run_kelb(dir.path(), {"-e", kel_name});
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.out, success_line(kel_name, "a.txt"));
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(snapshot(dir.path()), (files{{kel_name, A_KEL}, {"a.txt", "aab"}}));
    }
}

TEST(ExpandCommand, WritesWhereTheSafeFormOfTheStoredNamePoints)
{
    struct example {
        const char* what;
        std::string stored;
        files existing;  // inside the working directory
        std::string written;
        std::string backup; // empty: no backup expected
        files changed;   // the expected files afterwards that differ from existing
    };
    const std::string n63(63, 'q');
    const std::string n66(66, 'q');
    const example examples[] = {
        {"a plain name", "report.txt", {}, "report.txt", "", {}},
        {"an existing file moves to .bak", "report.txt", {{"report.txt", "old"}}, "report.txt",
         "report.bak", {{"report.bak", "old"}}},
        {"an older backup is replaced", "report.txt",
         {{"report.txt", "old"}, {"report.bak", "older"}}, "report.txt", "report.bak",
         {{"report.bak", "old"}}},
        {"no '.' in the name", "README", {{"README", "old"}}, "README", "README.bak",
         {{"README.bak", "old"}}},
        {"63 characters: the backup cut to .ba", n63, {{n63, "old"}}, n63, n63 + ".ba",
         {{n63 + ".ba", "old"}}},
        {"66 characters, no file to back up", n66, {}, n66, "", {}},
        {"old.bak with no file of that name", "old.bak", {}, "old.bak", "", {}},
        {"a directory part that stays inside", "docs/report.txt",
         {{"docs/report.txt", "old"}}, "docs/report.txt", "docs/report.bak",
         {{"docs/report.bak", "old"}}},
        {"a '.' in a folder name does not cut the backup name", "a.d/x.txt",
         {{"a.d/x.txt", "old"}, {"a.bak", "unrelated"}}, "a.d/x.txt", "a.d/x.bak",
         {{"a.d/x.bak", "old"}}},
        {"a folder name with a '.' and a leaf without", "project.d/notes",
         {{"project.d/notes", "old"}, {"project.bak", "unrelated"}}, "project.d/notes",
         "project.d/notes.bak", {{"project.d/notes.bak", "old"}}},
        {"a leading .. is dropped", "../notes.txt", {{"notes.txt", "old"}}, "notes.txt",
         "notes.bak", {{"notes.bak", "old"}}},
        {"an absolute name becomes relative", "/top/x", {{"top", "<dir>"}}, "top/x", "", {}},
        {"every . and .. component goes", "./a/../b/./c", {{"a/b", "<dir>"}}, "a/b/c", "", {}},
        {"repeated slashes collapse", "//abs//x", {{"abs", "<dir>"}}, "abs/x", "", {}},
        {"a backslash folder: the backup beside the file", "DOCS\\NOTES.TXT",
         {{"DOCS/NOTES.TXT", "old"}}, "DOCS/NOTES.TXT", "DOCS/NOTES.bak", {{"DOCS/NOTES.bak", "old"}}},
        {"a '.' in a backslash folder does not cut the backup name", "A.D\\X.TXT",
         {{"A.D/X.TXT", "old"}, {"A.bak", "unrelated"}}, "A.D/X.TXT", "A.D/X.bak", {{"A.D/X.bak", "old"}}},
        {"a backslash folder and a leaf without a '.'", "C:DOCS\\README", {{"DOCS/README", "old"}},
         "DOCS/README", "DOCS/README.bak", {{"DOCS/README.bak", "old"}}},
        {"a drive and a root: the backup in the current folder", "C:\\NOTES.TXT",
         {{"NOTES.TXT", "old"}, {"NOTES.bak", "older"}}, "NOTES.TXT", "NOTES.bak", {{"NOTES.bak", "old"}}},
    };
    for (const auto& ex : examples) {
        SCOPED_TRACE(ex.what);
        // kelb runs in work/, so that a write outside it would show.
        temp_dir dir;
        std::string work = dir.file("work");
        fs::create_directories(work);
        populate(work, ex.existing);
        write_file(dir.file("work/x.kel"), one_leaf_kel(ex.stored));
        files expected = snapshot(dir.path());

        run_result r = run_kelb(work, {"-e", "x.kel"});
        EXPECT_EQ(r.status, 0) << r.out;
        std::string out = ex.backup.empty() ? "" : backup_line(ex.backup);
        EXPECT_EQ(r.out, out + success_line("x.kel", ex.written));

        expected["work/" + ex.written] = "aaa";
        for (const auto& [name, bytes] : ex.changed)
            expected["work/" + name] = bytes;
        EXPECT_EQ(snapshot(dir.path()), expected);
    }
}

// One compressed file restores to the same place with the same status on
// every host, whichever system stored its name.
TEST(ExpandCommand, DosAndWindowsNamesRestoreToTheSamePlaceOnEveryHost)
{
    for (const auto& c : DOS_NAMES) {
        SCOPED_TRACE(c.what);
        const std::string kel = one_leaf_kel(c.stored);
        for (bool folder_made : {true, false}) {
            if (!folder_made && c.folder[0] == '\0')
                continue;
            SCOPED_TRACE(folder_made ? "its folder present" : "its folder missing");
            temp_dir dir;
            const std::string work = dir.file("work");
            fs::create_directories(work);
            if (folder_made && c.folder[0] != '\0')
                fs::create_directories(work + "/" + c.folder);
            write_file(work + "/x.kel", kel);
            files expected = snapshot(dir.path());

            run_result r = run_kelb(work, {"-e", "x.kel"});
            const int status = c.restored == nullptr ? 2 : folder_made ? c.status : 4;
            EXPECT_EQ(r.status, status);
            if (status == 0) {
                EXPECT_EQ(r.out, success_line("x.kel", c.restored));
                expected["work/" + std::string(c.restored)] = "aaa";
            } else {
                EXPECT_EQ(r.out, status == 2 ? " kelbrix: invalid file-format\n" : " kelbrix: file I/O error\n");
            }
            EXPECT_EQ(snapshot(dir.path()), expected);
        }
        // -v lists the name as it is stored.
        temp_dir dir;
        write_file(dir.file("x.kel"), kel);
        run_result r = run_kelb(dir.path(), {"-v", "x.kel"});
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.out.rfind("\n" + c.stored + " compressed in x.kel ", 0), 0u) << r.out;
    }
}

// What Windows cannot take as a name (a ':' behind the drive, a device's
// name) it refuses; every other host restores it as an ordinary name.
TEST(ExpandCommand, NamesOnlyWindowsRefusesAreOrdinaryElsewhere)
{
    const struct {
        std::string stored;
        const char* elsewhere;
    } cases[] = {
        {"C:a:b", "a:b"},
        {"C:\\CON.TXT", "CON.TXT"},
        {"DOCS\\nul", "DOCS/nul"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.stored);
        temp_dir dir;
        fs::create_directories(dir.file("DOCS"));
        write_file(dir.file("x.kel"), one_leaf_kel(c.stored));
        files expected = snapshot(dir.path());
        run_result r = run_kelb(dir.path(), {"-e", "x.kel"});
#if defined(_WIN32)
        EXPECT_EQ(r.status, 2);
        EXPECT_EQ(r.out, " kelbrix: invalid file-format\n");
#else
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.out, success_line("x.kel", c.elsewhere));
        expected[c.elsewhere] = "aaa";
#endif
        EXPECT_EQ(snapshot(dir.path()), expected);
    }
}

TEST(ExpandCommand, BackupsOfTwoNamesWithOneStemShareOneBackupName)
{
    temp_dir dir;
    write_file(dir.file("report.txt"), "old text");
    write_file(dir.file("report.doc"), "old doc");
    write_file(dir.file("t.kel"), one_leaf_kel("report.txt"));
    write_file(dir.file("d.kel"), one_leaf_kel("report.doc"));

    EXPECT_EQ(run_kelb(dir.path(), {"-e", "t.kel"}).status, 0);
    EXPECT_EQ(read_file(dir.file("report.bak")), "old text");
    run_result r = run_kelb(dir.path(), {"-e", "d.kel"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, backup_line("report.bak") + success_line("d.kel", "report.doc"));
    EXPECT_EQ(snapshot(dir.path()),
              (files{{"report.txt", "aaa"}, {"report.doc", "aaa"}, {"report.bak", "old doc"},
                     {"t.kel", one_leaf_kel("report.txt")}, {"d.kel", one_leaf_kel("report.doc")}}));
}

TEST(ExpandCommand, RefusalsChangeNoFile)
{
    struct example {
        const char* what;
        std::string kel; // contents of x.kel; empty: no x.kel at all
        int status;
        std::string message;
    };
    const std::string n66(66, 'q');
    const std::string format = " kelbrix: invalid file-format\n";
    const std::string io = " kelbrix: file I/O error\n";
    const example examples[] = {
        {"nothing left of the name: /", one_leaf_kel("/"), 2, format},
        {"nothing left of the name: ..", one_leaf_kel(".."), 2, format},
        {"nothing left of the name: ./../", one_leaf_kel("./../"), 2, format},
        {"a zero byte first", one_leaf_kel("\0abc"s), 2, format},
        {"a missing directory", one_leaf_kel("nodir/x.txt"), 4, io},
        {"a directory of the stored name", one_leaf_kel("docs"), 4, io},
        {"a name that is its own backup name", one_leaf_kel("old.bak"), 4, io},
        {"66 characters without a '.'", one_leaf_kel(n66), 4, io},
        {"no compressed file", "", 4, io},
        {"not a compressed file", "Kem\x03\x01xyz", 2, format},
        {"the tree is missing", header_bytes(2, "old.txt", 3, 3), 2, format},
    };
    for (const auto& ex : examples) {
        SCOPED_TRACE(ex.what);
        temp_dir dir;
        std::string work = dir.file("work");
        populate(work, {{"old.bak", "precious"}, {n66, "precious too"}, {"docs", "<dir>"},
                        {"old.txt", "keep"}});
        if (!ex.kel.empty())
            write_file(dir.file("work/x.kel"), ex.kel);
        files before = snapshot(dir.path());
        run_result r = run_kelb(work, {"-e", "x.kel"});
        EXPECT_EQ(r.status, ex.status);
        EXPECT_EQ(r.out, ex.message);
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(snapshot(dir.path()), before);
    }
}

TEST(ExpandCommand, ABackupNameThatIsTheCompressedFileBeingReadIsRefused)
{
    // Making the backup would first remove the old file of the backup name:
    // here that is the very file being expanded.
    struct example {
        const char* what;
        std::string kel_name;     // the compressed file
        std::string listed;       // its name on the command line
        std::string stored;
        std::string existing;     // a file of the stored name
    };
    const example examples[] = {
        {"report.bak holds report.txt", "report.bak", "report.bak", "report.txt", "report.txt"},
        {"named in another spelling", "report.bak", "./report.bak", "report.txt", "report.txt"},
        {"a directory part", "docs/n.bak", "docs/n.bak", "docs/n.txt", "docs/n.txt"},
    };
    for (const auto& ex : examples) {
        SCOPED_TRACE(ex.what);
        temp_dir dir;
        populate(dir.path(), {{ex.kel_name, one_leaf_kel(ex.stored)}, {ex.existing, "precious"}});
        files before = snapshot(dir.path());
        run_result r = run_kelb(dir.path(), {"-e", ex.listed});
        EXPECT_EQ(r.status, 4);
        EXPECT_EQ(r.out, " kelbrix: file I/O error\n");
        EXPECT_EQ(snapshot(dir.path()), before);
    }
}

TEST(ExpandCommand, AnEntryOfTheStoredNameThatCannotBeReadIsMovedAsideNotWrittenThrough)
{
#if defined(_WIN32)
    GTEST_SKIP() << "Windows has neither write-only files nor, for a normal user, symbolic links";
#else
    // Opening for reading is how an existing file is told apart, but "wb"
    // would still empty a write-only file or create the target of a link
    // that points nowhere, outside the working directory.
    for (bool write_only : {false, true}) {
        SCOPED_TRACE(write_only ? "a write-only file" : "a link to nothing outside");
        if (write_only && geteuid() == 0)
            continue; // every file is readable to the superuser
        temp_dir dir;
        std::string work = dir.file("work");
        fs::create_directories(work);
        write_file(dir.file("work/x.kel"), one_leaf_kel("r.txt"));
        if (write_only) {
            write_file(dir.file("work/r.txt"), "precious");
            fs::permissions(dir.file("work/r.txt"), fs::perms::owner_write);
        } else {
            fs::create_symlink("../outside.txt", dir.file("work/r.txt"));
        }

        run_result r = run_kelb(work, {"-e", "x.kel"});
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.out, backup_line("r.bak") + success_line("x.kel", "r.txt"));
        EXPECT_FALSE(file_exists(dir.file("outside.txt")));
        EXPECT_EQ(fs::symlink_status(dir.file("work/r.txt")).type(), fs::file_type::regular);
        EXPECT_EQ(read_file(dir.file("work/r.txt")), "aaa");
        if (write_only) {
            fs::permissions(dir.file("work/r.bak"), fs::perms::owner_read, fs::perm_options::add);
            EXPECT_EQ(read_file(dir.file("work/r.bak")), "precious");
        } else {
            EXPECT_EQ(fs::read_symlink(dir.file("work/r.bak")), "../outside.txt");
        }
        EXPECT_EQ(list_dir(work), (std::vector<std::string>{"r.bak", "r.txt", "x.kel"}));
    }
#endif
}

TEST(ExpandCommand, ANamedPipeIsMovedAsideWithoutWaitingForAWriter)
{
#if defined(_WIN32)
    GTEST_SKIP() << "Windows has no named pipes in the file system";
#else
    // Opening a pipe for reading waits for a writer that never comes. The
    // alarm is no measure of speed: it turns that wait into a failure
    // instead of a test that never ends.
    struct example {
        const char* what;
        std::string pipe;   // made before the run, beside q.txt holding "old"
        std::string stored;
        std::string backup;
    };
    const example examples[] = {
        {"a pipe of the stored name", "r.txt", "r.txt", "r.bak"},
        {"a pipe of the old backup's name", "q.bak", "q.txt", "q.bak"},
    };
    for (const auto& ex : examples) {
        SCOPED_TRACE(ex.what);
        temp_dir dir;
        write_file(dir.file("x.kel"), one_leaf_kel(ex.stored));
        write_file(dir.file("q.txt"), "old");
        ASSERT_EQ(mkfifo(dir.file(ex.pipe).c_str(), 0600), 0);
        alarm(60);
        run_result r = run_kelb(dir.path(), {"-e", "x.kel"});
        alarm(0);
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.out, backup_line(ex.backup) + success_line("x.kel", ex.stored));
        EXPECT_EQ(read_file(dir.file(ex.stored)), "aaa");
        if (ex.pipe == ex.stored)
            EXPECT_EQ(fs::status(dir.file(ex.backup)).type(), fs::file_type::fifo);
        else
            EXPECT_EQ(read_file(dir.file(ex.backup)), "old");
    }
#endif
}

std::string random_data(size_t len, uint32_t seed, int alphabet)
{
    std::mt19937 rng(seed);
    std::uniform_int_distribution<int> dist(0, alphabet - 1);
    std::string data(len, '\0');
    for (char& c : data)
        c = static_cast<char>('A' + dist(rng));
    return data;
}

TEST(ExpandCommand, DataEndingEarlyKeepsTheOriginalThroughRepeatedRuns)
{
    temp_dir dir;
    const std::string original = random_data(20000, 7, 20);
    write_file(dir.file("in.txt"), original);
    ASSERT_EQ(run_kelb(dir.path(), {"-a", "in.txt"}).status, 0);
    std::string kel = read_file(dir.file("in.kel"));
    kel.resize(kel.size() / 2);
    write_file(dir.file("in.kel"), kel);
    write_file(dir.file("in.txt"), "the file before");

    // A second run used to move the partial file over the backup of the
    // first, deleting the original: no run may make a backup or leave a
    // partial file.
    const files before = snapshot(dir.path());
    for (int run = 1; run <= 2; ++run) {
        SCOPED_TRACE(run);
        run_result r = run_kelb(dir.path(), {"-e", "in.kel"});
        EXPECT_EQ(r.status, 4);
        EXPECT_EQ(r.out, " kelbrix: file I/O error\n");
        EXPECT_EQ(snapshot(dir.path()), before);
    }
    EXPECT_EQ(read_file(dir.file("in.txt")), "the file before");
}

TEST(ExpandCommand, GarbageBehindAValidHeaderIsRefusedOrDecoded)
{
    std::mt19937 rng(11);
    for (int round = 0; round < 60; ++round) {
        SCOPED_TRACE(round);
        std::string body(1 + rng() % 3000, '\0');
        for (char& c : body)
            c = static_cast<char>(rng());
        int style = 1 + static_cast<int>(rng() % 3);
        temp_dir dir;
        write_file(dir.file("g.kel"), header_bytes(style, "g.txt", rng() % 5000, 9) + body);
        run_result r = run_kelb(dir.path(), {"-e", "g.kel"});
        EXPECT_TRUE(r.status == 0 || r.status == 2 || r.status == 4) << r.status << r.out;
        EXPECT_EQ(r.err, "");
        for (const auto& name : list_dir(dir.path()))
            EXPECT_TRUE(name == "g.kel" || name == "g.txt") << name;
    }
}

std::string fibonacci_data(int symbols, uint32_t seed)
{
    // Counts 1, 1, 2, 3, 5, ...: the rarest bytes get codes of symbols - 1 bits.
    std::string data;
    uint64_t a = 1, b = 1;
    for (int s = 0; s < symbols; ++s) {
        data.append(static_cast<size_t>(a), static_cast<char>(255 - s * 5));
        uint64_t next = a + b;
        a = b;
        b = next;
    }
    std::mt19937 rng(seed);
    std::shuffle(data.begin(), data.end(), rng);
    return data;
}

TEST(RoundTrip, EveryStyleRestoresEveryKindOfInput)
{
    struct sample {
        std::string what;
        std::string data;
    };
    std::vector<sample> samples = {
        {"empty", ""},
        {"one byte", "z"},
        {"tiny", "abracadabra"},
        {"one byte value", std::string(3000, '\xff')},
        {"random bytes", random_data(100000, 1, 256)},
        {"a block less one", random_data(2047, 2, 256)},
        {"a block", random_data(2048, 3, 256)},
        {"a block and one", random_data(2049, 4, 256)},
        {"a data section of exactly one block", random_data(16384, 5, 2)},
        {"a data section of one block and a bit", random_data(16385, 6, 2)},
        {"skewed: codes of 31 bits", fibonacci_data(32, 7)},
    };
    // Real files of the system, copied at run time.
    for (const char* path : {"/bin/sh", "/etc/services", "/usr/bin/env"}) {
        if (fs::is_regular_file(path))
            samples.push_back({path, read_file(path)});
    }
    for (const auto& s : samples) {
        for (int style : {1, 2, 3}) {
            SCOPED_TRACE(s.what + ", style " + std::to_string(style));
            temp_dir dir;
            write_file(dir.file("in.bin"), s.data);
            run_result r = run_kelb(dir.path(), {"-a", "in.bin", "-s" + std::to_string(style)});
            ASSERT_EQ(r.status, 0) << r.out;
            fs::remove(dir.file("in.bin"));
            r = run_kelb(dir.path(), {"-e", "in.kel"});
            ASSERT_EQ(r.status, 0) << r.out;
            EXPECT_EQ(r.out, success_line("in.kel", "in.bin"));
            EXPECT_TRUE(read_file(dir.file("in.bin")) == s.data);
            EXPECT_EQ(list_dir(dir.path()), (std::vector<std::string>{"in.bin", "in.kel"}));
        }
    }
}

} // namespace
} // namespace kelb::test
