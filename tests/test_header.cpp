// The header of a compressed file: the bytes write_header produces, what
// read_header accepts, and where each leaves the stream.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include "header.h"
#include "result.h"
#include "test_support.h"

namespace {

using kelb::file_header;

// Deleter for stream_ptr. unique_ptr skips it for a null pointer, so a stream that could not be
// opened is not closed, and a test that leaves early through ASSERT still closes its stream.
struct file_closer {
    void operator()(FILE* f) const { std::fclose(f); }
};
using stream_ptr = std::unique_ptr<FILE, file_closer>;

// An anonymous temporary file holding bytes, positioned at its start.
stream_ptr stream_of(const std::string& bytes)
{
    stream_ptr f(kelb::test::temp_stream());
    // EXPECT rather than ASSERT, because a fatal gtest assertion returns without a value and so
    // cannot stand in a function that returns one.
    EXPECT_NE(f, nullptr);
    // fwrite returns 0 when the element size is 0, so the check for one written element would fail
    // on empty input. Passing the whole string as one element makes 1 mean that all of it was
    // written.
    if (!bytes.empty()) {
        EXPECT_EQ(std::fwrite(bytes.data(), bytes.size(), 1, f.get()), 1u);
    }
    // C requires a repositioning call between writing and reading the same stream; this one also
    // puts the reader at byte 0.
    std::rewind(f.get());
    return f;
}

// Reads the whole stream from its start, wherever it stood, and leaves it at the end. A position
// that matters must therefore be checked with ftell before this call.
std::string contents(FILE* f)
{
    std::fflush(f);
    std::rewind(f);
    std::string bytes;
    // An int, so that a stored 0xFF byte stays distinct from EOF.
    int c;
    while ((c = std::fgetc(f)) != EOF)
        bytes.push_back(static_cast<char>(c));
    return bytes;
}

// Builds a header whose unset bytes are 0xA5. The name gets no terminator, so code that looked for
// one instead of using n would run on into the filler. The name must fit both h.name and the 8-bit
// n.
file_header make_header(int style, const std::string& name, uint32_t size, uint32_t tree_size)
{
    file_header h;
    std::memset(&h, 0xA5, sizeof h);
    h.style = static_cast<int8_t>(style);
    h.n = static_cast<uint8_t>(name.size());
    std::memcpy(h.name, name.data(), name.size());
    h.size = size;
    h.tree_size = tree_size;
    h.tree = nullptr;
    return h;
}

// Builds a string from byte values, zeros included. A plain literal with "\0" inside would end at
// that zero when converted to std::string.
std::string bytes(std::initializer_list<int> values)
{
    std::string s;
    for (int v : values)
        s.push_back(static_cast<char>(v));
    return s;
}

// The size 1000 is 0x3E8, stored low byte first as E8 03 00 00 (232 + 3 * 256).
TEST(WriteHeader, LaysOutFieldsLittleEndianWithTreeSizeOnlyForSavedSize)
{
    struct {
        int style;
        std::string expected;
    } const cases[] = {
        {kelb::SAVED_SIZE,
         "Kel" + bytes({2, 5}) + "a.txt" + bytes({0xE8, 0x03, 0, 0}) + bytes({4, 0, 0, 0})},
        {kelb::AUTO_SIZE, "Kel" + bytes({3, 5}) + "a.txt" + bytes({0xE8, 0x03, 0, 0})},
        {kelb::MAX_SIZE, "Kel" + bytes({1, 5}) + "a.txt" + bytes({0xE8, 0x03, 0, 0})},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.style);
        stream_ptr f(kelb::test::temp_stream());
        ASSERT_NE(f, nullptr);
        // tree_size is filled for every style; only SAVED_SIZE stores it.
        EXPECT_EQ(kelb::write_header(f.get(), make_header(c.style, "a.txt", 1000, 4)), kelb::RC_OK);
        // Checked before contents() moves the stream: write_header must stop right behind its last
        // byte, where the tree follows.
        EXPECT_EQ(std::ftell(f.get()), static_cast<long>(c.expected.size()));
        EXPECT_EQ(contents(f.get()), c.expected);
    }
}

TEST(WriteHeader, WritesAllFourBytesOfLargeNumbers)
{
    stream_ptr f(kelb::test::temp_stream());
    ASSERT_NE(f, nullptr);
    // Four different bytes in the size show any swap, and the top bit set in both numbers shows a
    // value cut or treated as signed.
    ASSERT_EQ(kelb::write_header(f.get(), make_header(2, "z", 0xF1020304u, 0x80000001u)), kelb::RC_OK);
    EXPECT_EQ(contents(f.get()),
              "Kel" + bytes({2, 1}) + "z" + bytes({4, 3, 2, 0xF1}) + bytes({1, 0, 0, 0x80}));
}

TEST(WriteHeader, FailedWriteAtAnyFieldIsIoError)
{
#if defined(_WIN32)
    GTEST_SKIP() << "the Windows C library has no memory streams (fmemopen)";
#else
    const file_header h = make_header(2, "a.txt", 1000, 4);
    // 3 bytes of magic, 1 of style, 1 of name length, 5 of name, 4 of size and 4 of tree_size.
    // Capacities 1 to 17 thus end the stream at or inside each field in turn, and 18 just holds
    // them all.
    const size_t full = 18;
    for (size_t capacity = 1; capacity <= full; ++capacity) {
        SCOPED_TRACE(capacity);
        char buf[32] = {};
        stream_ptr f(fmemopen(buf, capacity, "w"));
        ASSERT_NE(f, nullptr);
        // Unbuffered, so that the field that does not fit fails at once.
        setvbuf(f.get(), nullptr, _IONBF, 0);
        EXPECT_EQ(kelb::write_header(f.get(), h), capacity < full ? kelb::RC_IO_ERROR : kelb::RC_OK);
    }
    // A stream that cannot be written at all.
    char src[32] = {};
    stream_ptr read_only(fmemopen(src, sizeof src, "r"));
    ASSERT_NE(read_only, nullptr);
    EXPECT_EQ(kelb::write_header(read_only.get(), h), kelb::RC_IO_ERROR);
#endif
}

TEST(WriteHeader, NameLengthOutsideOneToMaxIsRefused)
{
    for (int n : {0, kelb::MAX_FNAME_LEN + 1, 255}) {
        SCOPED_TRACE(n);
        stream_ptr f(kelb::test::temp_stream());
        ASSERT_NE(f, nullptr);
        // Only n is changed after the header is built, so the refusal must come from the length
        // alone, whatever the name bytes are.
        file_header h = make_header(3, "a", 7, 0);
        h.n = static_cast<uint8_t>(n);
        EXPECT_EQ(kelb::write_header(f.get(), h), kelb::RC_IO_ERROR);
    }
}

TEST(ReadHeader, ReadsWhatWriteHeaderWroteAndStopsAtTheTree)
{
    const std::string name_66(kelb::MAX_FNAME_LEN, 'q');
    for (int style : {1, 2, 3}) {
        for (const std::string& name : {std::string("r"), name_66}) {
            SCOPED_TRACE(std::to_string(style) + " " + name);
            stream_ptr f(kelb::test::temp_stream());
            ASSERT_NE(f, nullptr);
            ASSERT_EQ(kelb::write_header(f.get(), make_header(style, name, 123456789, 9)), kelb::RC_OK);
            // Stands in for the tree. Reading 'T' next, after read_header, proves that it consumed
            // the header and nothing more.
            std::fputs("TREE", f.get());
            std::rewind(f.get());

            // Filled with values the file does not hold, so a field that read_header leaves alone
            // can be told from one it stores: tree_size must keep 0x5A5A5A5A unless the style is
            // 2.
            file_header got = make_header(0, "", 0, 0x5A5A5A5A);
            std::memset(got.name, '#', sizeof got.name);
            ASSERT_EQ(kelb::read_header(f.get(), got), kelb::RC_OK);
            EXPECT_EQ(got.style, style);
            EXPECT_EQ(got.n, name.size());
            EXPECT_EQ(std::string(got.name, got.n), name);
            // Keeps the index inside the array when the name fills it completely.
            if (name.size() < sizeof got.name) {
                EXPECT_EQ(got.name[name.size()], '#') << "no terminator is written";
            }
            EXPECT_EQ(got.size, 123456789u);
            EXPECT_EQ(got.tree_size, style == 2 ? 9u : 0x5A5A5A5Au);
            EXPECT_EQ(got.tree, nullptr);
            EXPECT_EQ(std::fgetc(f.get()), 'T');
        }
    }
}

// Input that ends too early is RC_IO_ERROR; a wrong magic or a name length above the maximum is
// RC_BAD_FORMAT. Length 0 counts as an I/O error even though bytes follow. "Kex" is refused for
// its magic although the file ends there too.
TEST(ReadHeader, RefusesShortOrForeignHeaders)
{
    const std::string name_67(kelb::MAX_FNAME_LEN + 1, 'q');
    const std::string size_le = bytes({0xE8, 0x03, 0, 0});
    struct {
        const char* what;
        std::string file;
        int rc;
    } const cases[] = {
        {"empty", "", kelb::RC_IO_ERROR},
        {"1 byte", "K", kelb::RC_IO_ERROR},
        {"2 bytes", "Ke", kelb::RC_IO_ERROR},
        {"magic only", "Kel", kelb::RC_IO_ERROR},
        {"lower case magic", "kel" + bytes({3, 1}) + "a" + size_le, kelb::RC_BAD_FORMAT},
        {"upper case magic", "KEL" + bytes({3, 1}) + "a" + size_le, kelb::RC_BAD_FORMAT},
        {"other magic, 3 bytes", "Kex", kelb::RC_BAD_FORMAT},
        {"ends after style", "Kel" + bytes({2}), kelb::RC_IO_ERROR},
        {"name length 0", "Kel" + bytes({3, 0}) + "abcdefgh", kelb::RC_IO_ERROR},
        {"name cut short", "Kel" + bytes({3, 5}) + "a.tx", kelb::RC_IO_ERROR},
        {"size cut short", "Kel" + bytes({3, 1}) + "a" + bytes({0xE8, 3, 0}), kelb::RC_IO_ERROR},
        {"style 2 ends inside tree_size", "Kel" + bytes({2, 1}) + "a" + size_le + bytes({4, 0, 0}),
         kelb::RC_IO_ERROR},
        {"name length 67", "Kel" + bytes({3, 67}) + name_67 + size_le + "tree", kelb::RC_BAD_FORMAT},
        {"name length 255", "Kel" + bytes({3, 255}) + std::string(300, 'q'), kelb::RC_BAD_FORMAT},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        stream_ptr f = stream_of(c.file);
        file_header h = make_header(0, "", 0, 0);
        EXPECT_EQ(kelb::read_header(f.get(), h), c.rc);
    }
}

TEST(ReadHeader, LongNameIsRefusedBeforeTheNameIsRead)
{
    stream_ptr f = stream_of("Kel" + bytes({1, 67}) + std::string(80, 'q'));
    file_header h = make_header(0, "", 0, 0);
    std::memset(h.name, '#', sizeof h.name);
    EXPECT_EQ(kelb::read_header(f.get(), h), kelb::RC_BAD_FORMAT);
    // Magic, style and length take 3 + 1 + 1 = 5 bytes. Stopping there, with the '#' filler
    // intact, shows that the length is checked before it can drive a read into h.name.
    EXPECT_EQ(std::ftell(f.get()), 5);
    EXPECT_EQ(h.name[0], '#');
}

TEST(ReadHeader, EveryStyleButTwoHasTheTreeRightAfterSize)
{
    // Bytes that are a style-2 header cut inside tree_size read as a whole
    // header under any other style byte, the rest being the tree's start.
    for (int style : {0, 1, 3, 4, 255}) {
        SCOPED_TRACE(style);
        stream_ptr f = stream_of("Kel" + bytes({style, 1}) + "a" + bytes({0xE8, 0x03, 0, 0}) + bytes({4, 0, 0}));
        file_header h = make_header(0, "", 0, 77);
        ASSERT_EQ(kelb::read_header(f.get(), h), kelb::RC_OK);
        // style is an 8-bit signed field, so 255 is held as -1; the cast brings back the stored
        // byte for the comparison.
        EXPECT_EQ(static_cast<uint8_t>(h.style), style);
        EXPECT_EQ(h.size, 1000u);
        EXPECT_EQ(h.tree_size, 77u);
        // 3 + 1 + 1 + 1 + 4 bytes, up to the end of size. The three bytes behind it stay unread,
        // and tree_size keeps its 77.
        EXPECT_EQ(std::ftell(f.get()), 10);
    }
}

} // namespace
