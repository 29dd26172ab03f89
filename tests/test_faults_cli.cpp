// Faults met the way a user meets them, through the built program: a full
// device, directories where files are expected, missing files and folders,
// and damaged compressed files. Each must end with its failure status and
// result line, never a success message, and leave the user's files as they
// were, apart from the backup that expansion makes before it creates its
// output. Nothing here relies on permissions, so it holds when run as root.
#include <gtest/gtest.h>


#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "file_snapshot.h"
#include "test_support.h"

namespace kelb::test {
namespace {

namespace fs = std::filesystem;

const std::string IO_ERROR_LINE = " kelbrix: file I/O error\n";
const std::string BAD_FORMAT_LINE = " kelbrix: invalid file-format\n";
const std::string FAILED_LINE = " kelbrix: error encountered\n";

std::string result_line(int status)
{
    switch (status) {
    case 2: return BAD_FORMAT_LINE;
    case 4: return IO_ERROR_LINE;
    case 5: return FAILED_LINE;
    default: return "";
    }
}

void expect_failure(const run_result& r, int status)
{
    EXPECT_EQ(r.status, status) << r.out << r.err;
    EXPECT_NE(r.out.find(result_line(status)), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("successfully"), std::string::npos) << r.out;
    EXPECT_EQ(r.err, "");
}

// A compressed file under AUTO_SIZE with the given stored name, size field
// and tree-and-data bytes.
std::string kel_file(const std::string& name, uint32_t size, const std::string& rest)
{
    return header_bytes(3, name, size) + rest;
}

// The tree of "aab": an inner node, the leaf 'b' on the left, 'a' on the
// right; then the codes 1 1 0 filled up with zero bits.
const std::string AAB_TREE = std::string("\x00\xD8\xAC\x20", 4);
const std::string AAB_DATA = "\xC0";

// Bytes with a skewed distribution, so that codes have many lengths.
std::string varied_bytes(size_t n)
{
    std::string s;
    s.reserve(n);
    uint32_t x = 12345;
    for (size_t i = 0; i < n; ++i) {
        x = x * 1103515245u + 12345u;
        uint32_t r = (x >> 16) & 0x7FFF;
        s.push_back(static_cast<char>(r % 7 == 0 ? r & 0xFF : 'a' + r % 5));
    }
    return s;
}

class FaultsCli : public ::testing::Test {
protected:
    temp_dir dir;
    run_result kelb(const std::vector<std::string>& args) { return run_kelb(dir.path(), args); }
    void put(const std::string& name, const std::string& bytes) { write_file(dir.file(name), bytes); }
    std::string get(const std::string& name) { return read_file(dir.file(name)); }
};

// Whatever goes wrong with the output, the user's original stays as it was;
// a write that fails is the output's I/O error.
TEST_F(FaultsCli, CompressingOntoAFullDeviceFailsAndKeepsTheInput)
{
    KELB_SKIP_ON_WINDOWS("Windows has no device that is always full");
    struct row {
        std::string input;
        std::string style;
    };
    const std::vector<row> rows = {
        {"aab", "-s2"},
        {"", "-s1"},
        {varied_bytes(300000), "-s3"},
        {varied_bytes(300000), "-s1"},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.style + " input of " + std::to_string(r.input.size()) + " bytes");
        put("in.txt", r.input);
        auto before = snapshot(dir.path());
        run_result res = kelb({"-a", "in.txt", "-o", "/dev/full", r.style});
        expect_failure(res, 4);
        EXPECT_EQ(snapshot(dir.path()), before);
    }
}

// Nothing is made or changed, not even an empty output: a folder given as
// the original is refused before the output is opened.
TEST_F(FaultsCli, MissingFilesAndFoldersWhereFilesBelongAreRefused)
{
    put("in.txt", "some text");
    fs::create_directory(dir.file("folder"));
    put("folder/inside.txt", "kept");
    const std::vector<std::vector<std::string>> rows = {
        {"-a", "missing.txt"},
        {"-a", "nodir/in.txt"},
        {"-e", "missing.kel"},
        {"-v", "missing.kel"},
        {"-e", "folder"},
        {"-v", "folder"},
        {"-a", "in.txt", "-o", "nodir/out.kel"},
        {"-a", "in.txt", "-o", "folder"},
        {"-a", "folder"},
        {"-a", "folder", "-o", "out.kel", "-s1"},
    };
    for (const auto& args : rows) {
        std::string trace;
        for (const auto& a : args)
            trace += a + " ";
        SCOPED_TRACE(trace);
        auto before = snapshot(dir.path());
        expect_failure(kelb(args), 4);
        EXPECT_EQ(snapshot(dir.path()), before);
    }
}

TEST_F(FaultsCli, StoredNameInAMissingFolderIsAnIoErrorThatChangesNothing)
{
    put("x.kel", kel_file("gone/a.txt", 3, AAB_TREE + AAB_DATA));
    put("a.txt", "mine");
    auto before = snapshot(dir.path());
    expect_failure(kelb({"-e", "x.kel"}), 4);
    EXPECT_EQ(snapshot(dir.path()), before);
}

// A folder under the stored name is not a file to move aside and replace:
// the command refuses before it touches anything, whether or not an old
// backup (here a folder with contents) is in the way.
TEST_F(FaultsCli, StoredNameOfAnExistingFolderLeavesItAlone)
{
    put("x.kel", kel_file("d", 3, AAB_TREE + AAB_DATA));
    fs::create_directory(dir.file("d"));
    put("d/inner.txt", "inner");
    for (bool old_backup : {false, true}) {
        SCOPED_TRACE(old_backup ? "with a folder d.bak" : "alone");
        if (old_backup) {
            fs::create_directory(dir.file("d.bak"));
            put("d.bak/old.txt", "old");
        }
        auto before = snapshot(dir.path());
        expect_failure(kelb({"-e", "x.kel"}), 4);
        EXPECT_EQ(snapshot(dir.path()), before);
    }
}

// Damaged files change nothing: the header and tree are read before anything
// is touched, and a fault in the data section ends the run before the
// restored file would take its name, so the existing file is neither moved
// aside nor replaced. Only a run that succeeds makes the backup.
TEST_F(FaultsCli, DamagedCompressedFilesGiveTheirStatusAndKeepTheUsersFiles)
{
    struct row {
        const char* what;
        std::string file;
        int status;
        bool reaches_output; // the backup is made and the output put in place
        std::string output;  // what the output holds then
    };
    const std::string header_only = kel_file("a.txt", 3, "");
    const std::vector<row> rows = {
        {"wrong magic", "KEL" + header_only.substr(3) + AAB_TREE + AAB_DATA, 2, false, ""},
        {"cut inside the size", header_only.substr(0, header_only.size() - 2), 4, false, ""},
        {"empty stored name", std::string("Kel\x03\x00", 5) + le32(3) + AAB_TREE + AAB_DATA, 4, false, ""},
        {"stored name over 66 bytes", kel_file(std::string(67, 'n'), 3, AAB_TREE + AAB_DATA), 2, false, ""},
        {"ends right behind the header", header_only, 2, false, ""},
        {"tree cut short", header_only + AAB_TREE.substr(0, 2), 2, false, ""},
        {"tree of inner nodes only", header_only + std::string(100000, '\0'), 2, false, ""},
        {"data section missing", header_only + AAB_TREE, 4, false, ""},
        {"size larger than the data", kel_file("a.txt", 100, AAB_TREE + AAB_DATA), 4, false, ""},
        {"size smaller than the data", kel_file("a.txt", 2, AAB_TREE + AAB_DATA), 0, true, "aa"},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        temp_dir d;
        write_file(d.file("x.kel"), r.file);
        write_file(d.file("a.txt"), "precious");
        write_file(d.file("other.txt"), "other");
        auto before = snapshot(d.path());
        run_result res = run_kelb(d.path(), {"-e", "x.kel"});
        if (r.status == 0) {
            EXPECT_EQ(res.status, 0) << res.out;
        } else {
            expect_failure(res, r.status);
        }
        auto expected = before;
        if (r.reaches_output) {
            expected["a.bak"] = "precious";
            expected["a.txt"] = r.output;
            EXPECT_EQ(res.out.rfind("\na backup file is in a.bak", 0), 0u) << res.out;
        }
        EXPECT_EQ(snapshot(d.path()), expected);
    }
}

// A real compressed file cut inside its data section, large enough that the
// fast engines split it: the result is the decoder's status, and what was
// decoded before the end goes with the temporary file: nothing is left.
TEST_F(FaultsCli, TruncatedDataSectionGivesAnIoErrorAndLeavesNothing)
{
    const std::string original = varied_bytes(3 << 20);
    put("big.dat", original);
    ASSERT_EQ(kelb({"-a", "big.dat", "-o", "big.kel"}).status, 0);
    std::string packed = get("big.kel");
    ASSERT_GT(packed.size(), 4096u);
    for (size_t keep : {packed.size() - 1, packed.size() / 2, packed.size() / 3 + 7}) {
        SCOPED_TRACE("kept " + std::to_string(keep) + " of " + std::to_string(packed.size()));
        put("cut.kel", packed.substr(0, keep));
        fs::remove(dir.file("big.dat"));
        auto before = snapshot(dir.path());
        expect_failure(kelb({"-e", "cut.kel"}), 4);
        EXPECT_EQ(snapshot(dir.path()), before);
    }
    EXPECT_EQ(get("big.kel"), packed);
}

} // namespace
} // namespace kelb::test
