// The public library interface: buffer and file round trips, agreement with
// the kelb command, the safety rules of expansion, and the result codes of
// bad calls and bad input.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <filesystem>
#include <random>
#include <string>
#include <vector>


#include "api/api.h"
#include "kelb/kelb.h"
#include "test_support.h"

namespace {

namespace fs = std::filesystem;
using kelb::test::file_exists;
using kelb::test::read_file;
using kelb::test::run_kelb;
using kelb::test::temp_cwd;
using kelb::test::temp_dir;
using kelb::test::write_file;
using bytes = std::vector<unsigned char>;

std::string to_string(const bytes& data)
{
    return std::string(data.begin(), data.end());
}

std::string random_text(size_t len, unsigned seed, int alphabet)
{
    std::mt19937 gen(seed);
    std::uniform_int_distribution<int> pick(0, alphabet - 1);
    std::string text(len, '\0');
    for (auto& c : text)
        c = static_cast<char>(pick(gen));
    return text;
}

// The file jobs take names relative to the working directory, as the command
// does; each test runs inside a fresh directory.
class ApiFiles : public ::testing::Test {
protected:
    temp_cwd cwd_;
    const temp_dir& dir_ = cwd_.dir;
};

// The three bytes "aab" under the name a.txt: header, the two-leaf tree and
// one data byte.
const std::string AAB_SAVED = std::string("Kel\x02\x05" "a.txt", 10) +
                              std::string("\x03\0\0\0\x03\0\0\0", 8) +
                              std::string("\x00\xD8\xAC\x20\xC0", 5);
const std::string AAB_AUTO = std::string("Kel\x03\x05" "a.txt", 10) + std::string("\x03\0\0\0", 4) +
                             std::string("\x00\xD8\xAC\x20\xC0", 5);

TEST(ApiBuffer, WritesTheKnownBytesOfASmallInput)
{
    bytes packed;
    ASSERT_EQ(kelb::compress_buffer("aab", 3, "a.txt", packed), kelb::rc::OK);
    EXPECT_EQ(to_string(packed), AAB_SAVED);
    ASSERT_EQ(kelb::compress_buffer("aab", 3, "a.txt", packed, kelb::tree_style::AUTO_SIZE),
              kelb::rc::OK);
    EXPECT_EQ(to_string(packed), AAB_AUTO);

    bytes plain;
    std::string name;
    ASSERT_EQ(kelb::expand_buffer(AAB_SAVED.data(), AAB_SAVED.size(), plain, &name), kelb::rc::OK);
    EXPECT_EQ(to_string(plain), "aab");
    EXPECT_EQ(name, "a.txt");
}

TEST(ApiBuffer, RoundTripsEveryStyle)
{
    std::string all_values;
    for (int v = 0; v < 256; ++v)
        all_values += std::string(static_cast<size_t>(v + 1), static_cast<char>(v));
    const std::vector<std::pair<const char*, std::string>> inputs = {
        {"empty", ""},
        {"one byte", "x"},
        {"one value", std::string(5000, 'q')},
        {"every value", all_values},
        {"skewed", random_text(200000, 7, 3) + random_text(3000, 8, 256)},
        {"uniform", random_text(70000, 9, 256)},
    };
    for (int style : {0, 1, 2, 3}) {
        for (const auto& [label, input] : inputs) {
            SCOPED_TRACE(std::string(label) + ", style " + std::to_string(style));
            bytes packed;
            ASSERT_EQ(kelb::compress_buffer(input.data(), input.size(), "data.bin", packed, style),
                      kelb::rc::OK);
            bytes plain = {1, 2, 3};
            std::string name;
            ASSERT_EQ(kelb::expand_buffer(packed.data(), packed.size(), plain, &name), kelb::rc::OK);
            EXPECT_EQ(to_string(plain), input);
            EXPECT_EQ(name, "data.bin");
        }
    }
}

TEST(ApiBuffer, RefusesBadCallsAndClearsTheOutput)
{
    const std::string name66(66, 'n');
    const char data[] = "some data";
    struct bad_call {
        const char* label;
        const void* data;
        uint64_t len; // beyond what a size_t of 32 bits holds in one case
        std::string name;
        int style;
        int code;
    };
    const bad_call cases[] = {
        {"empty name", data, 4, "", 0, kelb::rc::BAD_ARGS},
        {"name of 67", data, 4, name66 + "x", 0, kelb::rc::BAD_ARGS},
        {"name with a zero byte", data, 4, std::string("a\0b", 3), 0, kelb::rc::BAD_ARGS},
        {"style 4", data, 4, "a", 4, kelb::rc::BAD_ARGS},
        {"style -1", data, 4, "a", -1, kelb::rc::BAD_ARGS},
        {"null data", nullptr, 4, "a", 0, kelb::rc::BAD_ARGS},
        // Refused on the length alone: nothing is read.
        {"4 GiB", data, uint64_t{1} << 32, "a", 0, kelb::rc::IO_ERROR},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        // A 32-bit host cannot be handed 4 GiB.
        if (c.len > SIZE_MAX)
            continue;
        bytes packed = {9, 9};
        EXPECT_EQ(kelb::compress_buffer(c.data, static_cast<size_t>(c.len), c.name, packed, c.style), c.code);
        EXPECT_TRUE(packed.empty());
    }

    bytes packed;
    ASSERT_EQ(kelb::compress_buffer(data, 4, name66, packed), kelb::rc::OK);
    bytes plain;
    std::string stored;
    ASSERT_EQ(kelb::expand_buffer(packed.data(), packed.size(), plain, &stored), kelb::rc::OK);
    EXPECT_EQ(stored, name66);
    EXPECT_EQ(kelb::expand_buffer(nullptr, 3, plain), kelb::rc::BAD_ARGS);
}

// A header may announce up to 4 GiB from a few bytes; a caller's limit is
// checked against it before anything is decoded.
TEST(ApiBuffer, KeepsToTheCallersLimit)
{
    const std::string text(1000, 'z');
    bytes packed;
    ASSERT_EQ(kelb::compress_buffer(text.data(), text.size(), "z", packed), kelb::rc::OK);
    bytes plain = {1};
    EXPECT_EQ(kelb::expand_buffer(packed.data(), packed.size(), plain, nullptr, 999),
              kelb::rc::NO_MEMORY);
    EXPECT_TRUE(plain.empty());
    ASSERT_EQ(kelb::expand_buffer(packed.data(), packed.size(), plain, nullptr, 1000), kelb::rc::OK);
    EXPECT_EQ(to_string(plain), text);

    // The size field of a single-leaf file raised to 4 GiB - 1.
    std::string bomb = to_string(packed);
    bomb.replace(6, 4, "\xFF\xFF\xFF\xFF");
    EXPECT_EQ(kelb::expand_buffer(bomb.data(), bomb.size(), plain, nullptr, 1u << 20),
              kelb::rc::NO_MEMORY);
}

// Damaged input gives its code, and leaves the library able to do the next
// job: a failed transfer must not keep the coder busy.
TEST(ApiBuffer, RefusesDamagedInputAndCarriesOn)
{
    const std::string text = random_text(5000, 3, 40);
    bytes good;
    ASSERT_EQ(kelb::compress_buffer(text.data(), text.size(), "t.txt", good), kelb::rc::OK);
    const std::string whole = to_string(good);
    const size_t header_len = 13 + 5;

    struct damaged {
        const char* label;
        std::string input;
        int code;
    };
    const damaged cases[] = {
        {"nothing", "", kelb::rc::IO_ERROR},
        {"two bytes", "Ke", kelb::rc::IO_ERROR},
        {"wrong magic", "kel" + whole.substr(3), kelb::rc::BAD_FORMAT},
        {"name length 0", std::string("Kel\x02\x00", 5) + whole.substr(5), kelb::rc::IO_ERROR},
        {"header only", whole.substr(0, header_len), kelb::rc::BAD_FORMAT},
        {"data cut short", whole.substr(0, whole.size() / 2), kelb::rc::IO_ERROR},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        bytes plain = {1};
        EXPECT_EQ(kelb::expand_buffer(c.input.data(), c.input.size(), plain), c.code);
        EXPECT_TRUE(plain.empty());

        bytes packed;
        ASSERT_EQ(kelb::compress_buffer("aab", 3, "a.txt", packed), kelb::rc::OK);
        EXPECT_EQ(to_string(packed), AAB_SAVED);
        ASSERT_EQ(kelb::expand_buffer(whole.data(), whole.size(), plain), kelb::rc::OK);
        EXPECT_EQ(to_string(plain), text);
    }
}

TEST(ApiMessages, AreTheCommandLineTexts)
{
    const std::vector<std::pair<int, std::string>> table = {
        {kelb::rc::OK, "no error"},
        {kelb::rc::BAD_ARGS, "invalid arguments"},
        {kelb::rc::BAD_FORMAT, "invalid file-format"},
        {kelb::rc::NO_MEMORY, "memory allocation error"},
        {kelb::rc::IO_ERROR, "file I/O error"},
        {kelb::rc::FAILED, "error encountered"},
        {6, "unknown result"},
        {-1, "unknown result"},
    };
    for (const auto& [code, text] : table)
        EXPECT_EQ(kelb_result_message(code), text) << code;
}

TEST_F(ApiFiles, RoundTripWithBackupAndHeaderInfo)
{
    const std::string text = random_text(20000, 5, 20);
    write_file("report.txt", text);

    kelb::job_result packed = kelb::compress_to_file("report.txt");
    ASSERT_EQ(packed.code, kelb::rc::OK);
    EXPECT_EQ(packed.output_name, "report.kel");
    EXPECT_EQ(packed.stored_name, "report.txt");
    EXPECT_EQ(packed.original_size, text.size());
    EXPECT_EQ(packed.compressed_size, static_cast<int64_t>(read_file("report.kel").size()));
    EXPECT_FLOAT_EQ(packed.ratio, static_cast<float>(packed.compressed_size * 100.0 / text.size()));

    kelb::job_result info = kelb::read_info("report.kel");
    ASSERT_EQ(info.code, kelb::rc::OK);
    EXPECT_EQ(info.stored_name, "report.txt");
    EXPECT_EQ(info.original_size, packed.original_size);
    EXPECT_EQ(info.compressed_size, packed.compressed_size);
    EXPECT_EQ(info.ratio, packed.ratio);

    // The original is still there: it is moved aside, then restored.
    write_file("report.bak", "an older backup");
    kelb::job_result restored = kelb::expand_to_file("report.kel");
    ASSERT_EQ(restored.code, kelb::rc::OK);
    EXPECT_EQ(restored.output_name, "report.txt");
    EXPECT_EQ(restored.backup_name, "report.bak");
    EXPECT_EQ(read_file("report.txt"), text);
    EXPECT_EQ(read_file("report.bak"), text);

    fs::remove("report.txt");
    restored = kelb::expand_to_file("report.kel");
    ASSERT_EQ(restored.code, kelb::rc::OK);
    EXPECT_EQ(restored.backup_name, "");
    EXPECT_EQ(read_file("report.txt"), text);
}

TEST_F(ApiFiles, PrintsNothing)
{
    write_file("a.txt", "aab");
    fflush(stdout);
    testing::internal::CaptureStdout();
    kelb::job_result packed = kelb::compress_to_file("a.txt", "a.kel");
    kelb::job_result info = kelb::read_info("a.kel");
    kelb::job_result restored = kelb::expand_to_file("a.kel");
    kelb::job_result failed = kelb::read_info("missing.kel");
    fflush(stdout);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(packed.code, kelb::rc::OK);
    EXPECT_EQ(info.code, kelb::rc::OK);
    EXPECT_EQ(restored.code, kelb::rc::OK);
    EXPECT_EQ(restored.backup_name, "a.bak");
    EXPECT_EQ(failed.code, kelb::rc::IO_ERROR);
}

// The library and the command write the same files, and compress_buffer the
// same bytes as both.
TEST_F(ApiFiles, AgreesWithTheCommand)
{
    const std::string text = random_text(30000, 11, 60);
    write_file("in.txt", text);
    for (int style : {0, 1, 2, 3}) {
        SCOPED_TRACE(style);
        std::vector<std::string> args = {"-a", "in.txt", "-o", "cli.kel"};
        if (style != 0)
            args.push_back("-s" + std::to_string(style));
        ASSERT_EQ(run_kelb(dir_.path(), args).status, 0);
        ASSERT_EQ(kelb::compress_to_file("in.txt", "lib.kel", style).code, kelb::rc::OK);
        EXPECT_EQ(read_file("lib.kel"), read_file("cli.kel"));

        bytes packed;
        ASSERT_EQ(kelb::compress_buffer(text.data(), text.size(), "in.txt", packed, style),
                  kelb::rc::OK);
        EXPECT_EQ(to_string(packed), read_file("cli.kel"));
    }

    kelb::job_result info = kelb::read_info("cli.kel");
    ASSERT_EQ(info.code, kelb::rc::OK);
    char expected[200];
    std::snprintf(expected, sizeof expected, "\n%s compressed in %s %0.1f%%", "in.txt", "cli.kel",
                  static_cast<double>(info.ratio));
    EXPECT_EQ(run_kelb(dir_.path(), {"-v", "cli.kel"}).out, expected);
}

// A stored name from elsewhere never leads the output out of the current
// directory.
TEST_F(ApiFiles, ExpandsOnlyInsideTheCurrentDirectory)
{
    fs::create_directories("sub/sub");
    struct stored_case {
        std::string stored;
        int code;
        std::string output;
    };
    const stored_case cases[] = {
        {"../up.txt", kelb::rc::OK, "up.txt"},
        {"/abs.txt", kelb::rc::OK, "abs.txt"},
        {"sub/../sub/./in.txt", kelb::rc::OK, "sub/sub/in.txt"},
        {"./sub/x.txt", kelb::rc::OK, "sub/x.txt"},
        {"../..", kelb::rc::BAD_FORMAT, ""},
        {"/", kelb::rc::BAD_FORMAT, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.stored);
        bytes packed;
        ASSERT_EQ(kelb::compress_buffer("abc", 3, c.stored, packed), kelb::rc::OK);
        write_file("in.kel", to_string(packed));
        kelb::job_result result = kelb::expand_to_file("in.kel");
        EXPECT_EQ(result.code, c.code);
        EXPECT_EQ(result.output_name, c.output);
        if (c.code == kelb::rc::OK) {
            EXPECT_EQ(read_file(c.output), "abc");
        }
    }
    EXPECT_FALSE(file_exists(dir_.file("../up.txt")));
}

TEST_F(ApiFiles, RefusesBadCallsAndBadFiles)
{
    write_file("plain.txt", "not compressed");
    write_file("short.kel", "Ke");
    const std::string name67(67, 'x');
    write_file(name67, "long name");

    EXPECT_EQ(kelb::compress_to_file("missing.txt").code, kelb::rc::IO_ERROR);
    EXPECT_FALSE(file_exists("missing.kel"));
    EXPECT_EQ(kelb::compress_to_file("").code, kelb::rc::IO_ERROR);
    EXPECT_FALSE(file_exists(".kel"));
    EXPECT_EQ(kelb::compress_to_file(name67, "out.kel").code, kelb::rc::BAD_ARGS);
    EXPECT_EQ(kelb::compress_to_file("plain.txt", "out.kel", 4).code, kelb::rc::BAD_ARGS);
    EXPECT_EQ(kelb::compress_to_file("plain.txt", "./plain.txt").code, kelb::rc::IO_ERROR);
    EXPECT_EQ(read_file("plain.txt"), "not compressed");
    EXPECT_FALSE(file_exists("out.kel"));

    // Sparse: refused on its length before a byte is read.
    write_file("huge.bin", "");
    fs::resize_file("huge.bin", uint64_t{1} << 32);
    EXPECT_EQ(kelb::compress_to_file("huge.bin").code, kelb::rc::IO_ERROR);
    EXPECT_FALSE(file_exists("huge.kel"));

    for (const char* name : {"missing.kel", "plain.txt", "short.kel"}) {
        SCOPED_TRACE(name);
        int code = std::string(name) == "plain.txt" ? kelb::rc::BAD_FORMAT : kelb::rc::IO_ERROR;
        EXPECT_EQ(kelb::read_info(name).code, code);
        EXPECT_EQ(kelb::expand_to_file(name).code, code);
    }
    EXPECT_EQ(kelb::read_info("").code, kelb::rc::BAD_ARGS);
    EXPECT_EQ(kelb::expand_to_file("").code, kelb::rc::BAD_ARGS);
}

} // namespace
