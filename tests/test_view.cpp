// The list command on hand-made compressed files: the message and its ratio,
// the result codes of broken headers, and that no file is ever written.
#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include "level1/cli.h"
#include "api/names.h"
#include "result.h"
#include "test_support.h"

namespace {

using kelb::test::list_dir;
using kelb::test::read_file;
using kelb::test::run_kelb;
using kelb::test::temp_dir;
using kelb::test::write_file;

std::string le32(uint32_t v)
{
    std::string s;
    for (int i = 0; i < 4; ++i)
        s.push_back(static_cast<char>(v >> (8 * i)));
    return s;
}

// A header for stored name and original size, padded with tree-like bytes
// to total_len bytes in all.
std::string kel_file(int style, const std::string& name, uint32_t size, size_t total_len)
{
    std::string f = "Kel";
    f.push_back(static_cast<char>(style));
    f.push_back(static_cast<char>(name.size()));
    f += name + le32(size);
    if (style == kelb::SAVED_SIZE)
        f += le32(4);
    if (f.size() < total_len)
        f.append(total_len - f.size(), '\x5C');
    return f;
}

std::string inf_text()
{
    char buf[32];
    std::snprintf(buf, sizeof buf, "%0.1f", static_cast<double>(HUGE_VALF));
    return buf;
}

std::string listing(const std::string& stored, const std::string& listed, const std::string& ratio)
{
    return "\n" + stored + " compressed in " + listed + " " + ratio + "%";
}

TEST(CompressionRatio, IsRoundedToSinglePrecisionBeforePrinting)
{
    char buf[32];
    std::snprintf(buf, sizeof buf, "%0.1f", static_cast<double>(kelb::compression_ratio(247, 2000)));
    EXPECT_STREQ(buf, "12.4");
    // The same numbers wholly in double precision land on the other side.
    std::snprintf(buf, sizeof buf, "%0.1f", 247.0 / 2000.0 * 100.0);
    EXPECT_STREQ(buf, "12.3");

    EXPECT_EQ(kelb::compression_ratio(1130, 2000), 56.5f);
    EXPECT_TRUE(std::isinf(kelb::compression_ratio(23, 0)));
    EXPECT_GT(kelb::compression_ratio(23, 0), 0.0f);
    // Lengths beyond 32 bits stay exact up to the division.
    EXPECT_EQ(kelb::compression_ratio(int64_t{1} << 33, uint64_t{1} << 32), 200.0f);
}

// The ratio as an x87 unit works it out in extended precision: the quotient
// rounded to a 64-bit significand, the product by 100 rounded again, then to
// single precision. The pairs below the examples were found by searching: on
// them a quotient and product in double precision, or in 128-bit precision,
// round to a different float that prints a different last digit (shown
// after "not"), so a host whose long double is not the x87 format would list
// them differently. The float itself is compared too, not just its text.
TEST(CompressionRatio, MatchesExtendedPrecisionOnEveryHost)
{
    struct {
        int64_t compressed;
        uint64_t original;
        float ratio;
        const char* text;
        const char* not_text;
    } cases[] = {
        {247, 2000, 0x1.8b3334p+3f, "12.4", nullptr},
        {1130, 2000, 56.5f, "56.5", nullptr},
        {23, 3, 0x1.7f5556p+9f, "766.7", nullptr},
        {19, 3, 0x1.3caaaap+9f, "633.3", nullptr},
        {400, 10, 4000.0f, "4000.0", nullptr},
        {5499781, 10485760, 0x1.a3999ap+5f, "52.5", "52.4"},
        {27446477, 52428800, 0x1.a2cccep+5f, "52.4", "52.3"},
        {28521267, 3355443200u, 0x1.b33332p-1f, "0.8", "0.9"},
        {27262977, 838860800, 0x1.a00002p+1f, "3.3", "3.2"},
        {27892121, 419430400, 0x1.a99998p+2f, "6.6", "6.7"},
        {5557453, 41943040, 0x1.a8p+3f, "13.2", "13.3"},
        {28835839, 209715200, 0x1.b7fffep+3f, "13.7", "13.8"},
        {26253721, 26214400, 0x1.909998p+6f, "100.1", "100.2"},
        {88468683, 9830400, 0x1.c1f99ap+9f, "900.0", "899.9"},
        // Exact ties of the printed digit go to the even one.
        {49, 400, 12.25f, "12.2", nullptr},
        {51, 400, 12.75f, "12.8", nullptr},
        // 64-bit lengths: the quotient's rounding reaches the last bit.
        {int64_t{1} << 33, uint64_t{1} << 32, 200.0f, "200.0", nullptr},
        {INT64_MAX, 1, 0x1.9p+69f, "922337203685477580800.0", nullptr},
        {1, UINT64_MAX, 0x1.9p-58f, "0.0", nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.compressed) + " / " + std::to_string(c.original));
        const float r = kelb::compression_ratio(c.compressed, c.original);
        EXPECT_EQ(r, c.ratio);
        char buf[64];
        std::snprintf(buf, sizeof buf, "%0.1f", static_cast<double>(r));
        EXPECT_STREQ(buf, c.text);
        // What double precision throughout gives instead, where the host
        // computes doubles in double precision: an x87 unit (32-bit x86)
        // works them out in its extended precision.
        if (c.not_text != nullptr && FLT_EVAL_METHOD == 0) {
            const double q = static_cast<double>(c.compressed) / static_cast<double>(c.original);
            std::snprintf(buf, sizeof buf, "%0.1f", static_cast<double>(static_cast<float>(q * 100.0)));
            EXPECT_STREQ(buf, c.not_text);
        }
    }
    // An empty original: infinity, printed as the library prints it.
    EXPECT_EQ(kelb::compression_ratio(23, 0), HUGE_VALF);
    EXPECT_EQ(kelb::compression_ratio(1, 0), HUGE_VALF);
    EXPECT_EQ(kelb::compression_ratio(0, 7), 0.0f);
}

TEST(ViewFile, ListsStoredNameAndRatio)
{
    struct {
        const char* what;
        std::string listed;
        std::string file;
        std::string out;
    } const cases[] = {
        {"smaller than the original", "report.kel", kel_file(2, "report.txt", 2000, 1130),
         listing("report.txt", "report.kel", "56.5")},
        {"single precision ratio", "r.kel", kel_file(2, "report.txt", 2000, 247),
         listing("report.txt", "r.kel", "12.4")},
        {"tiny original", "a.kel", kel_file(2, "a.txt", 3, 23), listing("a.txt", "a.kel", "766.7")},
        {"larger than the original", "b.kel", kel_file(3, "b.bin", 10, 400),
         listing("b.bin", "b.kel", "4000.0")},
        {"empty original", "e.kel", kel_file(2, "e.txt", 0, 23), listing("e.txt", "e.kel", inf_text())},
        // The stored name is shown as stored, directory part and all, and
        // need not match the listed file.
        {"stored path", "x.kel", kel_file(1, "docs/old.name.txt", 100, 50),
         listing("docs/old.name.txt", "x.kel", "50.0")},
        {"66-character name", "l.kel", kel_file(2, std::string(66, 'w'), 1000, 100),
         listing(std::string(66, 'w'), "l.kel", "10.0")},
        // Cut right after the header: the tree is never read.
        {"header only", "h.kel", kel_file(1, "h.txt", 14, 0), listing("h.txt", "h.kel", "100.0")},
        // A style-3 header whose bytes would end inside tree_size under
        // style 2: complete, the 3 bytes behind size are the tree.
        {"style 3 short", "s.kel", kel_file(3, "s", 10, 0) + std::string("\x04\0\0", 3),
         listing("s", "s.kel", "130.0")},
        // The style byte is not examined.
        {"unknown style", "u.kel", kel_file(9, "u", 100, 20), listing("u", "u.kel", "20.0")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        temp_dir dir;
        write_file(dir.file(c.listed), c.file);
        auto r = run_kelb(dir.path(), {"-v", c.listed});
        EXPECT_EQ(r.status, kelb::RC_OK);
        EXPECT_EQ(r.out, c.out);
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(list_dir(dir.path()), std::vector<std::string>{c.listed});
        EXPECT_EQ(read_file(dir.file(c.listed)), c.file);
    }
}

TEST(ViewFile, BrokenHeadersGiveTheirResultCodes)
{
    const std::string io_error = " kelbrix: file I/O error\n";
    const std::string bad_format = " kelbrix: invalid file-format\n";
    const std::string long_name(67, 'q');
    struct {
        const char* what;
        std::string file;
        int status;
        const std::string& out;
    } const cases[] = {
        {"empty file", "", kelb::RC_IO_ERROR, io_error},
        {"1 byte", "K", kelb::RC_IO_ERROR, io_error},
        {"2 bytes", "Ke", kelb::RC_IO_ERROR, io_error},
        {"magic only", "Kel", kelb::RC_IO_ERROR, io_error},
        {"lower case magic", "kel" + kel_file(2, "a", 10, 30).substr(3), kelb::RC_BAD_FORMAT, bad_format},
        {"upper case magic", "KEL" + kel_file(2, "a", 10, 30).substr(3), kelb::RC_BAD_FORMAT, bad_format},
        {"foreign bytes", "PK\x03\x04 and more", kelb::RC_BAD_FORMAT, bad_format},
        {"name length 0", kel_file(2, "", 10, 30), kelb::RC_IO_ERROR, io_error},
        {"name length 67", kel_file(2, long_name, 10, 200), kelb::RC_BAD_FORMAT, bad_format},
        {"name cut short", kel_file(2, "abcdef", 10, 0).substr(0, 9), kelb::RC_IO_ERROR, io_error},
        {"style 2 ends inside tree_size", kel_file(2, "s", 10, 0).substr(0, 13), kelb::RC_IO_ERROR,
         io_error},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        temp_dir dir;
        write_file(dir.file("x.kel"), c.file);
        auto r = run_kelb(dir.path(), {"-v", "x.kel"});
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.out, c.out);
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(list_dir(dir.path()), std::vector<std::string>{"x.kel"});
        EXPECT_EQ(read_file(dir.file("x.kel")), c.file);
    }
}

TEST(ViewFile, MissingFileOrDirectoryIsIoError)
{
    temp_dir dir;
    for (const char* name : {"missing.kel", "."}) {
        SCOPED_TRACE(name);
        auto r = run_kelb(dir.path(), {"-v", name});
        EXPECT_EQ(r.status, kelb::RC_IO_ERROR);
        EXPECT_EQ(r.out, " kelbrix: file I/O error\n");
    }
    EXPECT_TRUE(list_dir(dir.path()).empty());
}

} // namespace
