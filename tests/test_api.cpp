// The public library interface through its C++ wrapper: buffer and file
// round trips, agreement with the kelb command, the safety rules of
// expansion, and the result codes of bad calls and bad input.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "kelb/kelb.h"
#include "kelb/kelb.hpp"
#include "api/jobs.h"
#include "platform/byte_io.h"
#include "buffers.h"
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
using kelb::file_report;

// The length comes from the vector, so zero bytes inside packed data are kept and an empty vector
// gives an empty string.
std::string to_string(const bytes& data)
{
    return std::string(data.begin(), data.end());
}

// Gives len bytes with values from 0 to alphabet - 1, repeatable for a given seed on one C++
// library. The standard fixes the numbers mt19937 yields but not how uniform_int_distribution maps
// them, so tests may compare this text with itself but not with bytes written down in advance.
// alphabet must be at least 1; 256 covers the full range of a byte.
std::string random_text(size_t len, unsigned seed, int alphabet)
{
    std::mt19937 gen(seed);
    std::uniform_int_distribution<int> pick(0, alphabet - 1);
    std::string text(len, '\0');
    for (auto& c : text)
        c = static_cast<char>(pick(gen));
    return text;
}

// The size is taken from the string, so inputs may hold zero bytes; the name goes on as a C string
// and ends at its first zero.
int compress_buffer(const std::string& in, const char* name, bytes& out, int style = KELB_STYLE_DEFAULT)
{
    return kelb::test::compress_buffer(in.data(), in.size(), name, out, style);
}

int expand_buffer(const std::string& in, bytes& out, std::string* stored = nullptr,
                  unsigned long long limit = KELB_DEFAULT_EXPAND_LIMIT)
{
    return kelb::test::expand_buffer(in.data(), in.size(), out, stored, limit);
}

// Runs job, a call of the C++ wrapper, and gives its result code: KELB_OK,
// or that of the kelb::error it threw.
template <class Job>
int code_of(Job&& job)
{
    // An exception of another type is not caught here: it leaves the helper and gtest reports it
    // as a failure of the test.
    try {
        job();
        return KELB_OK;
    } catch (const kelb::error& e) {
        return e.code();
    }
}

// The file jobs, each on a context of its own.
file_report compress_file(const char* name, const char* out = nullptr, int style = KELB_STYLE_DEFAULT,
                          int* code = nullptr)
{
    kelb::compressor c;
    file_report r;
    // When the job throws, the assignment to r does not happen and the caller gets the report as
    // it was constructed, so the code has to be looked at before the report's fields mean
    // anything.
    const int rc = code_of([&] { r = c.compress_file(name, out, style); });
    if (code != nullptr)
        *code = rc;
    return r;
}

int compress_code(const std::string& name, const char* out = nullptr, int style = KELB_STYLE_DEFAULT)
{
    int rc = -1;
    compress_file(name.c_str(), out, style, &rc);
    return rc;
}

// Unlike in compress_file, code must not be null: it is written without a check. After a failed
// job the returned report is still the freshly constructed one, which is why a test can expect an
// empty output name next to an error code.
file_report expand_file(const char* name, int* code)
{
    kelb::expander e;
    file_report r;
    *code = code_of([&] { r = e.expand_file(name); });
    return r;
}

file_report read_info(const char* name, int* code)
{
    kelb::expander e;
    file_report r;
    *code = code_of([&] { r = e.read_info(name); });
    return r;
}

// The file jobs take names relative to the working directory, as the command
// does; each test runs inside a fresh directory.
class ApiFiles : public ::testing::Test {
protected:
    // Declared before dir_, so it is fully constructed when dir_ is bound to the directory inside
    // it. gtest builds a new fixture object for each test, so no file carries over from one test
    // to the next.
    temp_cwd cwd_;
    const temp_dir& dir_ = cwd_.dir;
};

// The three bytes "aab" under the name a.txt: header, the two-leaf tree and
// one data byte.
const std::string AAB_SAVED = std::string("Kel\x02\x05" "a.txt", 10) +
                              std::string("\x03\0\0\0\x03\0\0\0", 8) +
                              std::string("\x00\xD8\xAC\x20\xC0", 5);
// Differs from AAB_SAVED in the fourth byte and in having one 4-byte field instead of two, which
// makes it 19 bytes long instead of 23. The literal is split before "a.txt" because a hex escape
// takes in as many hex digits as follow: "\x05a" would be one character, 0x5A. The explicit
// lengths keep the zero bytes, at which a plain C string would end.
const std::string AAB_AUTO = std::string("Kel\x03\x05" "a.txt", 10) + std::string("\x03\0\0\0", 4) +
                             std::string("\x00\xD8\xAC\x20\xC0", 5);

// Compares with fixed bytes in both directions. A round trip alone would not notice a change of
// format made alike in the compressor and the expander.
TEST(ApiBuffer, WritesTheKnownBytesOfASmallInput)
{
    bytes packed;
    ASSERT_EQ(compress_buffer("aab", "a.txt", packed), KELB_OK);
    EXPECT_EQ(to_string(packed), AAB_SAVED);
    ASSERT_EQ(compress_buffer("aab", "a.txt", packed, KELB_STYLE_AUTO_SIZE), KELB_OK);
    EXPECT_EQ(to_string(packed), AAB_AUTO);

    bytes plain;
    std::string name;
    ASSERT_EQ(expand_buffer(AAB_SAVED, plain, &name), KELB_OK);
    EXPECT_EQ(to_string(plain), "aab");
    EXPECT_EQ(name, "a.txt");
}

TEST(ApiBuffer, RoundTripsEveryStyle)
{
    std::string all_values;
    // Value v occurs v + 1 times, from one 0 up to 256 times 255, so no two values are equally
    // frequent. The total is 256 * 257 / 2 = 32896 bytes.
    for (int v = 0; v < 256; ++v)
        all_values += std::string(static_cast<size_t>(v + 1), static_cast<char>(v));
    // The inputs cover the edge shapes of a code tree: no value, a single value once or 5000
    // times, and the full 256 values. The skewed one puts 3000 bytes of rare values behind 200000
    // bytes made of three, so short and long codes meet in one file.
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
            ASSERT_EQ(compress_buffer(input, "data.bin", packed, style), KELB_OK);
            // Stale bytes, so that an expansion that appended to the vector instead of replacing
            // its contents would fail, even for the empty input.
            bytes plain = {1, 2, 3};
            std::string name;
            ASSERT_EQ(expand_buffer(to_string(packed), plain, &name), KELB_OK);
            EXPECT_EQ(to_string(plain), input);
            EXPECT_EQ(name, "data.bin");
        }
    }
}

TEST(ApiBuffer, RefusesBadCallsAndClearsTheOutput)
{
    // 66 characters is the longest name accepted: one more is refused in the table below, and this
    // one must make the round trip further down.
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
        {"empty name", data, 4, "", 0, KELB_BAD_ARGS},
        {"name of 67", data, 4, name66 + "x", 0, KELB_BAD_ARGS},
        {"style 4", data, 4, "a", 4, KELB_BAD_ARGS},
        {"style -1", data, 4, "a", -1, KELB_BAD_ARGS},
        {"null data", nullptr, 4, "a", 0, KELB_BAD_ARGS},
        // Refused on the length alone: nothing is read.
        {"4 GiB", data, uint64_t{1} << 32, "a", 0, KELB_IO_ERROR},
    };
    kelb::compressor c;
    for (const auto& b : cases) {
        SCOPED_TRACE(b.label);
        // A 32-bit host cannot be handed 4 GiB.
        if (b.len > SIZE_MAX)
            continue;
        // Both outputs start with values that are neither null nor 0, so the checks after the call
        // prove that a refused call resets them itself.
        void* out = &c;
        size_t len = 5;
        // The skip above makes this cast lossless. With a 32-bit size_t, 1 << 32 would turn into 0
        // and the call would test an empty input instead of a huge one.
        EXPECT_EQ(kelb_compress_alloc(c.get(), b.data, static_cast<size_t>(b.len), b.name.c_str(), b.style,
                                      &out, &len),
                  b.code);
        EXPECT_EQ(out, nullptr);
        EXPECT_EQ(len, 0u);
    }
    // A name that no C string can hold: refused by the job itself.
    kelb::job_context ctx;
    std::vector<unsigned char> packed = {9, 9};
    kelb::byte_sink sink = kelb::byte_sink::to_vector(packed, UINT64_MAX);
    // The length of 3 keeps the zero byte inside the name; without it the string would be the
    // acceptable name "a". The two bytes put into packed beforehand must be gone after the
    // refusal.
    EXPECT_EQ(kelb::compress_memory(ctx, data, 4, std::string("a\0b", 3), 0, sink), KELB_BAD_ARGS);
    EXPECT_TRUE(packed.empty());

    ASSERT_EQ(compress_buffer(std::string(data, 4), name66.c_str(), packed), KELB_OK);
    bytes plain;
    std::string stored;
    ASSERT_EQ(expand_buffer(to_string(packed), plain, &stored), KELB_OK);
    EXPECT_EQ(stored, name66);
    kelb::expander e;
    void* out = nullptr;
    size_t len = 0;
    EXPECT_EQ(kelb_expand_alloc(e.get(), nullptr, 3, &out, &len), KELB_BAD_ARGS);
}

// A header may announce up to 4 GiB from a few bytes; a caller's limit is
// checked against it before anything is decoded.
TEST(ApiBuffer, KeepsToTheCallersLimit)
{
    const std::string text(1000, 'z');
    bytes packed;
    ASSERT_EQ(compress_buffer(text, "z", packed), KELB_OK);
    bytes plain = {1};
    // The text is 1000 bytes long, so 999 is one too few and 1000 just enough: the limit itself is
    // still allowed.
    EXPECT_EQ(expand_buffer(to_string(packed), plain, nullptr, 999), KELB_NO_MEMORY);
    EXPECT_TRUE(plain.empty());
    ASSERT_EQ(expand_buffer(to_string(packed), plain, nullptr, 1000), KELB_OK);
    EXPECT_EQ(to_string(plain), text);

    // The size field of a single-leaf file raised to 4 GiB - 1.
    std::string bomb = to_string(packed);
    // The size field starts at offset 6: three magic bytes, one byte for the style, one for the
    // name length and the one-character name "z".
    bomb.replace(6, 4, "\xFF\xFF\xFF\xFF");
    EXPECT_EQ(expand_buffer(bomb, plain, nullptr, 1u << 20), KELB_NO_MEMORY);
}

// Damaged input gives its code, and leaves the library able to do the next
// job: a failed transfer must not keep the coder busy.
TEST(ApiBuffer, RefusesDamagedInputAndCarriesOn)
{
    const std::string text = random_text(5000, 3, 40);
    bytes good;
    ASSERT_EQ(compress_buffer(text, "t.txt", good), KELB_OK);
    const std::string whole = to_string(good);
    // 13 bytes do not depend on the name: 3 of magic, 1 for the style, 1 for the name length and
    // two 4-byte fields. The name "t.txt" adds 5, so the tree starts at offset 18.
    const size_t header_len = 13 + 5;

    struct damaged {
        const char* label;
        std::string input;
        int code;
    };
    // Where the input ends decides the code. An input that stops inside the header or the data
    // gives KELB_IO_ERROR, while a complete header with nothing behind it, or a wrong magic, gives
    // KELB_BAD_FORMAT.
    const damaged cases[] = {
        {"nothing", "", KELB_IO_ERROR},
        {"two bytes", "Ke", KELB_IO_ERROR},
        {"wrong magic", "kel" + whole.substr(3), KELB_BAD_FORMAT},
        {"name length 0", std::string("Kel\x02\x00", 5) + whole.substr(5), KELB_IO_ERROR},
        {"header only", whole.substr(0, header_len), KELB_BAD_FORMAT},
        {"data cut short", whole.substr(0, whole.size() / 2), KELB_IO_ERROR},
    };
    // One compressor and one expander serve the whole table, unlike the helpers above, which make
    // a new one per job. State left behind by a failed expansion would therefore spoil the good
    // jobs that follow it.
    kelb::compressor c;
    kelb::expander e;
    for (const auto& d : cases) {
        SCOPED_TRACE(d.label);
        EXPECT_EQ(code_of([&] { e.expand(d.input); }), d.code);

        const kelb::byte_vector packed = c.compress(std::string_view("aab"), "a.txt");
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(packed.data()), packed.size()), AAB_SAVED);
        const kelb::byte_vector plain = e.expand(whole);
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(plain.data()), plain.size()), text);
    }
}

TEST_F(ApiFiles, RoundTripWithBackupAndHeaderInfo)
{
    const std::string text = random_text(20000, 5, 20);
    write_file("report.txt", text);

    int code = -1;
    file_report packed = compress_file("report.txt", nullptr, KELB_STYLE_DEFAULT, &code);
    ASSERT_EQ(code, KELB_OK);
    EXPECT_EQ(packed.output_name, "report.kel");
    EXPECT_EQ(packed.stored_name, "report.txt");
    EXPECT_EQ(packed.original_size, text.size());
    EXPECT_EQ(packed.compressed_size, read_file("report.kel").size());
    // The ratio is the compressed size as a percentage of the original, so smaller is better and
    // 50 means half the size.
    EXPECT_FLOAT_EQ(packed.ratio, static_cast<float>(packed.compressed_size * 100.0 / text.size()));

    file_report info = read_info("report.kel", &code);
    ASSERT_EQ(code, KELB_OK);
    EXPECT_EQ(info.stored_name, "report.txt");
    EXPECT_EQ(info.original_size, packed.original_size);
    EXPECT_EQ(info.compressed_size, packed.compressed_size);
    EXPECT_EQ(info.ratio, packed.ratio);

    // The original is still there: it is moved aside, then restored.
    write_file("report.bak", "an older backup");
    // Two files are in the way: report.txt, which is moved to report.bak, and the older
    // report.bak, which that move replaces. Finding the text in both files afterwards shows that
    // the older backup is gone.
    file_report restored = expand_file("report.kel", &code);
    ASSERT_EQ(code, KELB_OK);
    EXPECT_EQ(restored.output_name, "report.txt");
    EXPECT_EQ(restored.backup_name, "report.bak");
    EXPECT_EQ(read_file("report.txt"), text);
    EXPECT_EQ(read_file("report.bak"), text);

    // With no report.txt in the way nothing is moved aside, so the report must name no backup,
    // although report.bak still exists from the step before.
    fs::remove("report.txt");
    restored = expand_file("report.kel", &code);
    ASSERT_EQ(code, KELB_OK);
    EXPECT_EQ(restored.backup_name, "");
    EXPECT_EQ(read_file("report.txt"), text);
}

TEST_F(ApiFiles, PrintsNothing)
{
    write_file("a.txt", "aab");
    // Empties stdio's buffer before the capture starts; text left over from earlier would
    // otherwise count as output of the library. The results are checked after the capture has
    // ended, so that a failure message does not land in it.
    fflush(stdout);
    testing::internal::CaptureStdout();
    int packed = -1, info = -1, restored = -1, failed = -1;
    compress_file("a.txt", "a.kel", KELB_STYLE_DEFAULT, &packed);
    read_info("a.kel", &info);
    const file_report report = expand_file("a.kel", &restored);
    read_info("missing.kel", &failed);
    fflush(stdout);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(packed, KELB_OK);
    EXPECT_EQ(info, KELB_OK);
    EXPECT_EQ(restored, KELB_OK);
    EXPECT_EQ(report.backup_name, "a.bak");
    EXPECT_EQ(failed, KELB_IO_ERROR);
}

// The library and the command write the same files, and the buffer form the
// same bytes as both.
TEST_F(ApiFiles, AgreesWithTheCommand)
{
    const std::string text = random_text(30000, 11, 60);
    write_file("in.txt", text);
    for (int style : {0, 1, 2, 3}) {
        SCOPED_TRACE(style);
        std::vector<std::string> args = {"-a", "in.txt", "-o", "cli.kel"};
        // Style 0 is left to the command's own default, which checks that the command without -s
        // and the library with style 0 agree.
        if (style != 0)
            args.push_back("-s" + std::to_string(style));
        ASSERT_EQ(run_kelb(dir_.path(), args).status, 0);
        ASSERT_EQ(compress_code("in.txt", "lib.kel", style), KELB_OK);
        EXPECT_EQ(read_file("lib.kel"), read_file("cli.kel"));

        bytes packed;
        ASSERT_EQ(compress_buffer(text, "in.txt", packed, style), KELB_OK);
        EXPECT_EQ(to_string(packed), read_file("cli.kel"));
    }

    int code = -1;
    file_report info = read_info("cli.kel", &code);
    ASSERT_EQ(code, KELB_OK);
    char expected[200];
    std::snprintf(expected, sizeof expected, "\n%s compressed in %s %0.1f%%", "in.txt", "cli.kel",
                  static_cast<double>(info.ratio));
    // cli.kel is still the file of the last round, style 3. The expected text begins with a
    // newline and has none at its end.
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
    // Parts that are "." or ".." and a leading slash are dropped, not resolved:
    // "sub/../sub/./in.txt" becomes sub/sub/in.txt, where resolving would give sub/in.txt. A name
    // of which nothing remains, such as "../..", is refused as a bad format.
    const stored_case cases[] = {
        {"../up.txt", KELB_OK, "up.txt"},
        {"/abs.txt", KELB_OK, "abs.txt"},
        {"sub/../sub/./in.txt", KELB_OK, "sub/sub/in.txt"},
        {"./sub/x.txt", KELB_OK, "sub/x.txt"},
        {"../..", KELB_BAD_FORMAT, ""},
        {"/", KELB_BAD_FORMAT, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.stored);
        bytes packed;
        ASSERT_EQ(compress_buffer("abc", c.stored.c_str(), packed), KELB_OK);
        write_file("in.kel", to_string(packed));
        int code = -1;
        file_report result = expand_file("in.kel", &code);
        EXPECT_EQ(code, c.code);
        EXPECT_EQ(result.output_name, c.output);
        if (c.code == KELB_OK) {
            EXPECT_EQ(read_file(c.output), "abc");
        }
    }
    EXPECT_FALSE(file_exists(dir_.file("../up.txt")));
}

TEST_F(ApiFiles, RefusesBadCallsAndBadFiles)
{
    write_file("plain.txt", "not compressed");
    write_file("short.kel", "Ke");
    // The file is really created, so the refusal below must come from the 67 characters of its
    // name and not from a missing file.
    const std::string name67(67, 'x');
    write_file(name67, "long name");

    EXPECT_EQ(compress_code("missing.txt"), KELB_IO_ERROR);
    EXPECT_FALSE(file_exists("missing.kel"));
    EXPECT_EQ(compress_code(""), KELB_IO_ERROR);
    EXPECT_FALSE(file_exists(".kel"));
    EXPECT_EQ(compress_code(name67, "out.kel"), KELB_BAD_ARGS);
    EXPECT_EQ(compress_code("plain.txt", "out.kel", 4), KELB_BAD_ARGS);
    // The output is the input under another spelling, so comparing the two names as text would not
    // catch it. The next check shows that the input was not emptied on the way.
    EXPECT_EQ(compress_code("plain.txt", "./plain.txt"), KELB_IO_ERROR);
    EXPECT_EQ(read_file("plain.txt"), "not compressed");
    EXPECT_FALSE(file_exists("out.kel"));

    // Sparse: refused on its length before a byte is read.
    write_file("huge.bin", "");
    // 4 GiB is 4294967296, one more than a 4-byte size field can hold.
    fs::resize_file("huge.bin", uint64_t{1} << 32);
    EXPECT_EQ(compress_code("huge.bin"), KELB_IO_ERROR);
    EXPECT_FALSE(file_exists("huge.kel"));

    for (const char* name : {"missing.kel", "plain.txt", "short.kel"}) {
        SCOPED_TRACE(name);
        int code = std::string(name) == "plain.txt" ? KELB_BAD_FORMAT : KELB_IO_ERROR;
        int got = -1;
        read_info(name, &got);
        EXPECT_EQ(got, code);
        expand_file(name, &got);
        EXPECT_EQ(got, code);
    }
    int got = -1;
    // An empty name is a bad argument for the two reading jobs, while compressing one gives
    // KELB_IO_ERROR, as checked above.
    read_info("", &got);
    EXPECT_EQ(got, KELB_BAD_ARGS);
    expand_file("", &got);
    EXPECT_EQ(got, KELB_BAD_ARGS);
}

} // namespace
