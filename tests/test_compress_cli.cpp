// kelb -a as the user runs it: byte-exact compressed files for inputs whose
// trees are known, the output names, the refusals that protect the original
// file, and the failures; every case checks that no other file changed.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>


#ifndef _WIN32
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include "file_snapshot.h"
#include "test_support.h"

namespace kelb::test {
namespace {

namespace fs = std::filesystem;
using namespace std::string_literals;

// Standard output is compared with this line as a whole, leading space and newline included, in
// the cases that end with status 4.
const std::string IO_ERROR_LINE = " kelbrix: file I/O error\n";

// Builds the full success message. It starts with a newline and has none at its end, and the ratio
// comes in as ready text, so a case pins the rounding ("766.7") or the word "inf" exactly.
std::string success_line(const std::string& in, const std::string& out, const std::string& ratio)
{
    return "\n" + in + " successfully compressed into " + out + " " + ratio + "%";
}

// The code bits of input under a code table.
std::string code_bits(const std::string& input, const std::map<char, std::string>& codes)
{
    std::string bits;
    // The table must hold a code for every byte of the input: at() throws on a missing one, which
    // fails the test instead of silently dropping bits from the expected data.
    for (char c : input)
        bits += codes.at(c);
    return bits;
}

// The expected files are spelled out by hand rather than built with header_bytes and pack_bits, so
// this case does not depend on those helpers being right. Running without -s must give the same
// file as -s2.
TEST(CompressCommand, WritesTheWholeFileExampleByteForByte)
{
    struct example {
        std::vector<std::string> style_args;
        std::string expected;
        std::string ratio;
    };
    // The s suffix keeps the length of the literal. Without it the string would be built from a
    // char pointer and end at the leading zero byte, leaving it empty.
    const std::string tree = "\x00\xd8\xac\x20"s;
    // The literal is split before a.txt because a hex escape takes as many hex digits as follow:
    // "\x05a" would be read as the single byte 5a. The ratio is output size over input size: 23 /
    // 3 gives 766.7% and 19 / 3 gives 633.3%.
    const example examples[] = {
        {{}, "Kel\x02\x05" "a.txt" + le32(3) + le32(3) + tree + "\xc0", "766.7"},
        {{"-s2"}, "Kel\x02\x05" "a.txt" + le32(3) + le32(3) + tree + "\xc0", "766.7"},
        {{"-s3"}, "Kel\x03\x05" "a.txt" + le32(3) + tree + "\xc0", "633.3"},
    };
    for (const auto& ex : examples) {
        SCOPED_TRACE(ex.style_args.empty() ? "no -s" : ex.style_args[0]);
        temp_dir dir;
        write_file(dir.file("a.txt"), "aab");
        std::vector<std::string> args = {"-a", "a.txt"};
        args.insert(args.end(), ex.style_args.begin(), ex.style_args.end());
        run_result r = run_kelb(dir.path(), args);
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.out, success_line("a.txt", "a.kel", ex.ratio));
        EXPECT_EQ(r.err, "");
        // Checks the table above, not kelb: 3 + 1 + 1 + 5 + 4 + 4 + 4 + 1 = 23 bytes, and style 3
        // has one 4-byte field fewer, which makes 19.
        EXPECT_EQ(ex.expected.size(), ex.style_args.empty() || ex.style_args[0] == "-s2" ? 23u : 19u);
        // Comparing the whole directory shows in one step that the output is right, the input is
        // untouched and no further file was left behind.
        EXPECT_EQ(snapshot(dir.path()),
                  (std::map<std::string, std::string>{{"a.txt", "aab"}, {"a.kel", ex.expected}}));
    }
}

TEST(CompressCommand, WritesTheTreesAndCodesOfTheWorkedExamples)
{
    // tree_bits and codes describe the same tree twice and must be changed together. The nodes
    // stand in pre-order, a left branch adds 0 to a code and a right branch adds 1, so in the wxyz
    // tree z is the right leaf of the left inner node and gets 01.
    struct example {
        const char* what;
        std::string input;
        int style;
        std::string tree_bits;
        std::map<char, std::string> codes;
        uint32_t tree_size;
    };
    const example examples[] = {
        {"one byte value: a one-leaf tree, one 0 bit per byte", std::string(9, 'a'), 2,
         node_bits(true, 'a'), {{'a', "0"}}, 2},
        {"wxyz: the heap's tie-breaks", "wxyz", 2,
         node_bits(false, 3) + node_bits(false, 1) + node_bits(true, 'w') + node_bits(true, 'z') +
             node_bits(false, 2) + node_bits(true, 'y') + node_bits(true, 'x'),
         {{'w', "00"}, {'z', "01"}, {'y', "10"}, {'x', "11"}}, 5},
        {"abracadabra", "abracadabra", 2,
         node_bits(false, 4) + node_bits(true, 'a') + node_bits(false, 3) + node_bits(true, 'r') +
             node_bits(false, 2) + node_bits(true, 'b') + node_bits(false, 1) +
             node_bits(true, 'd') + node_bits(true, 'c'),
         {{'a', "0"}, {'r', "10"}, {'b', "110"}, {'d', "1110"}, {'c', "1111"}}, 7},
        {"abracadabra without tree_size", "abracadabra", 3,
         node_bits(false, 4) + node_bits(true, 'a') + node_bits(false, 3) + node_bits(true, 'r') +
             node_bits(false, 2) + node_bits(true, 'b') + node_bits(false, 1) +
             node_bits(true, 'd') + node_bits(true, 'c'),
         {{'a', "0"}, {'r', "10"}, {'b', "110"}, {'d', "1110"}, {'c', "1111"}}, 0},
    };
    for (const auto& ex : examples) {
        SCOPED_TRACE(ex.what);
        temp_dir dir;
        write_file(dir.file("in.txt"), ex.input);
        run_result r = run_kelb(dir.path(), {"-a", "in.txt", "-s" + std::to_string(ex.style)});
        EXPECT_EQ(r.status, 0) << r.out;
        // Tree and data are packed separately because the data starts on a fresh byte. For
        // abracadabra the codes take 5*1 + 2*2 + 2*3 + 4 + 4 = 23 bits, so the data is 3 bytes
        // with one bit of padding.
        std::string expected = header_bytes(ex.style, "in.txt", static_cast<uint32_t>(ex.input.size()),
                                            ex.tree_size) +
                               pack_bits(ex.tree_bits) + pack_bits(code_bits(ex.input, ex.codes));
        EXPECT_EQ(read_file(dir.file("in.kel")), expected);
        EXPECT_EQ(list_dir(dir.path()), (std::vector<std::string>{"in.kel", "in.txt"}));
    }
}

// With 256 leaves there are 255 inner nodes, 511 nodes in all. At nine bits each that is 4599
// bits, or 575 bytes once padded, whatever the input holds. Only the start of the tree is compared
// with known nodes; the codes of the bytes in use are checked through the data section.
TEST(CompressCommand, MaxSizeGivesEveryByteValueALeaf)
{
    struct example {
        const char* what;
        std::string input;
        std::string tree_prefix_bits; // the first nodes of the pre-order walk
        std::map<char, std::string> codes;
        // For aab the file has 15 header bytes, 575 of tree and 1 of data: 591 / 3 gives 19700.0%.
        // For abracadabra it is 15 + 575 + 3 = 593, and 593 / 11 gives 5390.9%.
        std::string ratio;
    };
    const example examples[] = {
        {"aab", "aab", node_bits(false, 255) + node_bits(false, 254) + node_bits(false, 253),
         {{'a', "1"}, {'b', "01"}}, "19700.0"},
        {"abracadabra", "abracadabra",
         node_bits(false, 255) + node_bits(true, 'a') + node_bits(false, 254) +
             node_bits(true, 'r') + node_bits(false, 253) + node_bits(true, 'b') +
             node_bits(false, 252) + node_bits(true, 'd') + node_bits(false, 251) +
             node_bits(false, 250),
         {{'a', "0"}, {'r', "10"}, {'b', "110"}, {'d', "1110"}, {'c', "11111"}}, "5390.9"},
    };
    for (const auto& ex : examples) {
        SCOPED_TRACE(ex.what);
        temp_dir dir;
        write_file(dir.file("in.txt"), ex.input);
        run_result r = run_kelb(dir.path(), {"-a", "in.txt", "-s1"});
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.out, success_line("in.txt", "in.kel", ex.ratio));
        std::string kel = read_file(dir.file("in.kel"));
        std::string header = header_bytes(1, "in.txt", static_cast<uint32_t>(ex.input.size()));
        std::string data = pack_bits(code_bits(ex.input, ex.codes));
        // This has to be an ASSERT: in a shorter file the substr calls below could start past the
        // end and throw.
        ASSERT_EQ(kel.size(), header.size() + 575 + data.size());
        EXPECT_EQ(kel.substr(0, header.size()), header);
        // Ten nodes make 90 bits, packed into 12 bytes. The last one mixes two known bits with
        // padding where the real file has the next node, so 11 bytes are compared.
        std::string prefix = pack_bits(ex.tree_prefix_bits);
        prefix.pop_back(); // its last byte is only partly known
        EXPECT_EQ(kel.substr(header.size(), prefix.size()), prefix);
        EXPECT_EQ(kel.substr(header.size() + 575), data);
    }
}

TEST(CompressCommand, EmptyInputRoundTripsUnderEveryStyleWithAnInfiniteRatio)
{
    // Under MAX_SIZE the tree of an empty input is a chain: inner node k has
    // the leaf 256 - k on its left and inner node k - 1 on its right, and
    // inner node 1 holds the leaves 0 and 255.
    std::string chain;
    // The loop runs from leaf 1 (k = 255) to leaf 254 (k = 2). With the leaves 0 and 255 added
    // after it, every byte value appears exactly once.
    for (int k = 255; k >= 2; --k)
        chain += node_bits(false, k) + node_bits(true, 256 - k);
    chain += node_bits(false, 1) + node_bits(true, 0) + node_bits(true, 255);

    for (int style : {1, 2, 3}) {
        SCOPED_TRACE(style);
        temp_dir dir;
        write_file(dir.file("e.txt"), "");
        run_result r = run_kelb(dir.path(), {"-a", "e.txt", "-s" + std::to_string(style)});
        EXPECT_EQ(r.status, 0);
        // The input size is the divisor of the ratio, so an empty input prints "inf" where the
        // number would stand.
        EXPECT_EQ(r.out, success_line("e.txt", "e.kel", "inf"));
        std::string kel = read_file(dir.file("e.kel"));
        std::string header = header_bytes(style, "e.txt", 0, 1);
        EXPECT_EQ(kel.substr(0, header.size()), header);
        // Only the tree of this style is spelled out here, and no data follows it, so the whole
        // file can be compared. For the other styles the header check and the round trip below
        // have to do.
        if (style == 1) {
            EXPECT_EQ(kel, header + pack_bits(chain));
        }

        // With the original gone, the e.txt in the final snapshot can only come from
        // decompression, which takes the name from the header because the command line gives just
        // e.kel.
        fs::remove(dir.file("e.txt"));
        r = run_kelb(dir.path(), {"-e", "e.kel"});
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.out, "\ne.kel successfully decompressed into e.txt");
        EXPECT_EQ(snapshot(dir.path()),
                  (std::map<std::string, std::string>{{"e.txt", ""}, {"e.kel", kel}}));
    }
}

// The input path is stored in the header exactly as typed, directory part included, while the
// output name is derived from it unless -o gives one.
TEST(CompressCommand, NamesTheOutputAndStoresTheNameAsGiven)
{
    struct example {
        const char* what;
        std::string cwd;             // where kelb runs, inside the temp dir
        std::string input;           // relative to cwd
        std::vector<std::string> extra_args;
        std::string output;          // relative to cwd
    };
    // A derived name stops at 66 characters. From 64 there is room for ".k", from 65 only for the
    // '.', and from 66 for nothing, which is the refusal tested further down.
    const std::string n64(64, 'n');
    const std::string n65(65, 'n');
    const example examples[] = {
        {"the extension replaced", "", "report.txt", {}, "report.kel"},
        {"cut at the first '.'", "", "archive.tar.gz", {}, "archive.kel"},
        {"no '.' at all", "", "README", {}, "README.kel"},
        {"64 characters: the extension cut to .k", "", n64, {}, n64 + ".k"},
        {"65 characters: only the '.' is left", "", n65, {}, n65 + "."},
        {"a directory part stays in the name", "", "docs/report.txt", {}, "docs/report.kel"},
        {"a '.' in a folder name is not cut", "", "proj.v2/notes.txt", {}, "proj.v2/notes.kel"},
        {"the output lies beside the input", "sub", "../notes.txt", {}, "../notes.kel"},
        {"-o used unchanged", "", "report.txt", {"-o", "packed"}, "packed"},
    };
    for (const auto& ex : examples) {
        SCOPED_TRACE(ex.what);
#if defined(_WIN32)
        // Windows drops a trailing '.' from a name, so this output would be
        // the input itself: refused as such, in the test below.
        if (ex.output.back() == '.')
            continue;
#endif
        temp_dir dir;
        fs::create_directories(dir.file("docs"));
        fs::create_directories(dir.file("sub"));
        fs::create_directories(dir.file("proj.v2"));
        // A decoy: cutting "proj.v2/notes.txt" at its first '.' instead of the first one in the
        // file name would give proj.kel and overwrite this file, and the snapshot would show it.
        write_file(dir.file("proj.kel"), "unrelated");
        std::string cwd = ex.cwd.empty() ? dir.path() : dir.file(ex.cwd);
        write_file(cwd + "/" + ex.input, "hello, hello");
        auto before = snapshot(dir.path());

        std::vector<std::string> args = {"-a"};
        args.insert(args.end(), ex.extra_args.begin(), ex.extra_args.end());
        args.push_back(ex.input);
        run_result r = run_kelb(cwd, args);
        EXPECT_EQ(r.status, 0) << r.out;
        // With an empty ratio the line ends in " %". Dropping that last character leaves the text
        // up to the space before the number, so the ratio itself is not pinned here.
        std::string prefix = success_line(ex.input, ex.output, "");
        EXPECT_EQ(r.out.substr(0, prefix.size() - 1), prefix.substr(0, prefix.size() - 1));

        std::string kel = read_file(cwd + "/" + ex.output);
        // The first five bytes are "Kel", the style and the name length, followed by the name. The
        // comparison stops there, so the size of 0 passed to header_bytes does not matter.
        EXPECT_EQ(kel.substr(0, 5 + ex.input.size()),
                  header_bytes(2, ex.input, 0).substr(0, 5 + ex.input.size()));
        auto after = snapshot(dir.path());
        // The snapshot is looked up by path relative to the temp dir, so "sub/../notes.kel" must
        // first be reduced to "notes.kel".
        std::string rel = fs::relative(cwd + "/" + ex.output, dir.path()).generic_string();
        // Erasing exactly one entry proves that the output exists under the expected name. What
        // remains must equal the earlier snapshot, so nothing else was created or changed.
        EXPECT_EQ(after.erase(rel), 1u);
        EXPECT_EQ(after, before);
    }
}

// Opening the output for writing would empty the input before it is read, so kelb has to notice
// that both are one file first. The cases reach that through equal names, another spelling and a
// second link, and the last two cannot be caught by comparing the names as text.
TEST(CompressCommand, RefusesAnOutputThatIsTheInputItself)
{
    struct example {
        const char* what;
        std::string input;
        std::vector<std::string> args;
    };
    const std::string n66(66, 'm');
    const example examples[] = {
        {"the derived name equals the input", "notes.kel", {"-a", "notes.kel"}},
        {"66 characters without a '.' derive themselves", n66, {"-a", n66}},
        {"-o names the input", "a.txt", {"-a", "-o", "a.txt", "a.txt"}},
        {"-o names the input in another spelling", "a.txt", {"-a", "-o", "./a.txt", "a.txt"}},
        {"-o names a hard link of the input", "a.txt", {"-a", "-o", "link.kel", "a.txt"}},
#if defined(_WIN32)
        {"Windows drops the '.' that 65 characters derive", n66.substr(1), {"-a", n66.substr(1)}},
#endif
    };
    for (const auto& ex : examples) {
        SCOPED_TRACE(ex.what);
        temp_dir dir;
        write_file(dir.file(ex.input), "precious contents");
        // The link exists in every case, not only where -o names it. Both names share one content,
        // so damage done through either shows up under both in the snapshot.
        fs::create_hard_link(dir.file(ex.input), dir.file("link.kel"));
        auto before = snapshot(dir.path());
        run_result r = run_kelb(dir.path(), ex.args);
        EXPECT_EQ(r.status, 4);
        EXPECT_EQ(r.out, IO_ERROR_LINE);
        EXPECT_EQ(snapshot(dir.path()), before);
    }
}

// The input must be opened and measured before the output is touched. Otherwise a failing run
// would leave an empty new file or wipe an older result.
TEST(CompressCommand, AnInputThatCannotBeReadCreatesAndEmptiesNothing)
{
    struct example {
        const char* what;
        std::vector<std::string> args;
    };
    const example examples[] = {
        {"a missing input", {"-a", "missing.txt"}},
        {"a missing input with -o", {"-a", "-o", "out.kel", "missing.txt"}},
        {"no name: .kel is never made", {"-a"}},
        {"a directory is not a file", {"-a", "docs"}},
        {"4 GiB does not fit the header", {"-a", "huge.bin"}},
        {"4 GiB with -o", {"-a", "-o", "out.kel", "huge.bin"}},
    };
    for (const auto& ex : examples) {
        SCOPED_TRACE(ex.what);
        temp_dir dir;
        // These three files carry the output names that the cases derive or pass with -o. Without
        // them, a run that emptied an existing output could go unnoticed.
        write_file(dir.file("missing.kel"), "keep me");
        write_file(dir.file("out.kel"), "keep me too");
        write_file(dir.file("huge.kel"), "and me");
        fs::create_directories(dir.file("docs"));
        // A sparse file: its length is all that matters, and it is measured
        // before a byte of it is read.
        write_file(dir.file("huge.bin"), "");
        // 2^32 is one more than the largest value a 32-bit size field can hold, so this is the
        // smallest length that must be refused. The constant is 64 bits wide because shifting a
        // 32-bit 1 by 32 is undefined.
        fs::resize_file(dir.file("huge.bin"), uint64_t{1} << 32);
        auto before = snapshot(dir.path());
        run_result r = run_kelb(dir.path(), ex.args);
        EXPECT_EQ(r.status, 4);
        EXPECT_EQ(r.out, IO_ERROR_LINE);
        EXPECT_EQ(snapshot(dir.path()), before);
    }
}

TEST(CompressCommand, AnInputThatCannotBeMeasuredLeavesTheOutputAlone)
{
#if defined(_WIN32)
    GTEST_SKIP() << "Windows has no named pipes in the file system";
#else
    // A pipe has no length to store in the header; the existing output must
    // not be emptied on the way to finding that out.
    temp_dir dir;
    write_file(dir.file("out.kel"), "keep me");
    // ASSERT, because without the pipe the run would fail for a missing input and the test would
    // pass for the wrong reason.
    ASSERT_EQ(mkfifo(dir.file("pipe").c_str(), 0600), 0);
    // The test holds the pipe open both ways, with bytes in it, so that
    // nothing blocks whether or not kelb ever opens it (a writer waiting in
    // open() for a reader that never comes would hang the test).
    int fd = open(dir.file("pipe").c_str(), O_RDWR | O_NONBLOCK);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(write(fd, "abc", 3), 3);
    // Taken after the pipe is set up and before the run, so the comparison covers only what kelb
    // itself did.
    auto before = snapshot(dir.path());
    run_result r = run_kelb(dir.path(), {"-a", "pipe", "-o", "out.kel"});
    close(fd);
    EXPECT_EQ(r.status, 4);
    EXPECT_EQ(r.out, IO_ERROR_LINE);
    EXPECT_EQ(snapshot(dir.path()), before);
#endif
}

} // namespace
} // namespace kelb::test
