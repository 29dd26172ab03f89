// Expansion in pieces: the restored bytes and the result code must be those
// of expanding the whole file at once (kelb_expand_alloc), for valid files cut
// into pieces of every size and for damaged and cut-off ones, and the memory
// held must not grow with the file.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <random>
#include <string>
#include <vector>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include "buffers.h"
#include "api/stream_expander.h"
#include "kelb/kelb.h"

namespace {

using kelb::RC_BAD_ARGS;
using kelb::RC_BAD_FORMAT;
using kelb::RC_IO_ERROR;
using kelb::RC_OK;
using kelb::STREAM_MORE;
using kelb::stream_expander;

constexpr size_t WHOLE = SIZE_MAX;

struct outcome {
    int rc;
    std::string bytes;
};

bool operator==(const outcome& a, const outcome& b)
{
    return a.rc == b.rc && a.bytes == b.bytes;
}

std::ostream& operator<<(std::ostream& os, const outcome& o)
{
    return os << "{rc " << o.rc << ", " << o.bytes.size() << " bytes}";
}

std::string compress(const std::string& original, int style, const std::string& name = "f.txt")
{
    std::vector<unsigned char> packed;
    EXPECT_EQ(kelb::test::compress_buffer(original.data(), original.size(), name.c_str(), packed, style),
              RC_OK);
    return std::string(packed.begin(), packed.end());
}

outcome whole_path(const std::string& file)
{
    std::vector<unsigned char> out;
    int rc = kelb::test::expand_buffer(file.data(), file.size(), out);
    return {rc, std::string(out.begin(), out.end())};
}

// Feeds file in pieces of in_piece bytes, taking output in pieces of
// out_piece, then finishes; checks that every call that asks to be called
// again made what progress it could.
outcome stream_path(stream_expander& s, const std::string& file, size_t in_piece,
                    size_t out_piece)
{
    std::vector<char> buf(std::min(out_piece, file.size() * 64 + 1024));
    const size_t cap = buf.size();
    outcome result{STREAM_MORE, {}};
    size_t off = 0;
    while (off < file.size() && result.rc == STREAM_MORE) {
        const size_t n = std::min(in_piece, file.size() - off);
        size_t used = 0, made = 0;
        result.rc = s.feed(file.data() + off, n, used, buf.data(), cap, made);
        EXPECT_LE(used, n);
        EXPECT_LE(made, cap);
        if (result.rc == STREAM_MORE) {
            EXPECT_TRUE(used == n || made == cap) << "stalled at input offset " << off;
        }
        result.bytes.append(buf.data(), made);
        off += used;
    }
    while (result.rc == STREAM_MORE) {
        size_t made = 0;
        result.rc = s.finish(buf.data(), cap, made);
        if (result.rc == STREAM_MORE) {
            EXPECT_EQ(made, cap) << "finish stalled";
        }
        result.bytes.append(buf.data(), made);
    }
    return result;
}

outcome stream_path(const std::string& file, size_t in_piece, size_t out_piece)
{
    stream_expander s;
    return stream_path(s, file, in_piece, out_piece);
}

// Whole-path results carry no bytes after a failure; the stream has written
// what it restored before it.
outcome comparable(outcome o)
{
    if (o.rc != RC_OK)
        o.bytes.clear();
    return o;
}

void expect_same_as_whole(const std::string& file, size_t in_piece, size_t out_piece,
                          const std::string& what)
{
    // A damaged header can claim gigabytes behind a one-leaf tree; both
    // paths would write them all.
    stream_expander probe;
    size_t used = 0, made = 0;
    (void)probe.feed(file.data(), file.size(), used, nullptr, 0, made);
    if (probe.original_size() > (1u << 20))
        return;
    EXPECT_EQ(comparable(stream_path(file, in_piece, out_piece)), whole_path(file)) << what;
}

std::string random_bytes(size_t len, uint32_t seed, int alphabet)
{
    std::mt19937 rng(seed);
    std::uniform_int_distribution<int> pick(0, alphabet - 1);
    std::string data(len, '\0');
    for (char& c : data)
        c = static_cast<char>(pick(rng));
    return data;
}

std::string skewed_bytes(size_t len, uint32_t seed)
{
    std::mt19937 rng(seed);
    std::geometric_distribution<int> pick(0.2);
    std::string data(len, '\0');
    for (char& c : data)
        c = static_cast<char>('a' + std::min(pick(rng), 60));
    return data;
}

// Counts 1, 1, 2, 3, 5, ...: a spine of a tree whose rarest code is
// symbols - 1 bits long, past the decoder's first table.
std::string fibonacci_bytes(int symbols, uint32_t seed)
{
    std::string data;
    uint64_t a = 1, b = 1;
    for (int s = 0; s < symbols; ++s) {
        data.append(static_cast<size_t>(a), static_cast<char>(s * 7 + 3));
        const uint64_t next = a + b;
        a = b;
        b = next;
    }
    std::mt19937 rng(seed);
    std::shuffle(data.begin(), data.end(), rng);
    return data;
}

std::string text_bytes(size_t len)
{
    std::string text;
    for (int i = 0; text.size() < len; ++i)
        text += "the " + std::to_string(i * i % 97) + " quick brown fox jumps over the lazy dog\n";
    text.resize(len);
    return text;
}

struct sample {
    const char* what;
    std::string original;
};

std::vector<sample> samples()
{
    return {
        {"empty", ""},
        {"one byte", "x"},
        {"single symbol", std::string(3000, 'q')},
        {"two symbols", "aab"},
        {"random", random_bytes(70000, 1, 256)},
        {"skewed", skewed_bytes(50000, 2)},
        {"long codes", fibonacci_bytes(22, 3)},
        {"text", text_bytes(9000)},
    };
}

const size_t PIECES[] = {1, 2, 7, 2048, 4096 + 1, WHOLE};

TEST(StreamExpander, RestoresEveryInputInPiecesOfEverySize)
{
    for (const sample& s : samples()) {
        for (int style : {1, 2, 3}) {
            const std::string file = compress(s.original, style);
            ASSERT_EQ(whole_path(file), (outcome{RC_OK, s.original})) << s.what;
            for (size_t in_piece : PIECES) {
                for (size_t out_piece : PIECES) {
                    // Byte-by-byte both ways on the large samples costs time
                    // and finds nothing the small ones do not.
                    if (in_piece <= 2 && out_piece <= 2 && s.original.size() > 10000)
                        continue;
                    stream_expander x;
                    const outcome got = stream_path(x, file, in_piece, out_piece);
                    ASSERT_EQ(got.rc, RC_OK) << s.what << " style " << style << " in "
                                             << in_piece << " out " << out_piece;
                    ASSERT_TRUE(got.bytes == s.original)
                        << s.what << " style " << style << " in " << in_piece << " out "
                        << out_piece;
                    EXPECT_TRUE(x.done());
                    EXPECT_EQ(x.stored_name(), "f.txt");
                    EXPECT_EQ(x.original_size(), s.original.size());
                }
            }
        }
    }
}

TEST(StreamExpander, ReportsDoneFromFeedWithoutFinishAndIgnoresWhatFollows)
{
    const std::string original = text_bytes(20000);
    const std::string file = compress(original, 2) + "trailing bytes";
    stream_expander s;
    std::string out(original.size(), '\0');
    size_t used = 0, made = 0;
    ASSERT_EQ(s.feed(file.data(), file.size(), used, out.data(), out.size(), made), RC_OK);
    EXPECT_EQ(used, file.size());
    EXPECT_EQ(made, original.size());
    EXPECT_TRUE(out == original);
    EXPECT_TRUE(s.done());
    // Later calls take their input and change nothing.
    EXPECT_EQ(s.feed("xyz", 3, used, out.data(), out.size(), made), RC_OK);
    EXPECT_EQ(used, 3u);
    EXPECT_EQ(made, 0u);
    EXPECT_EQ(s.finish(out.data(), out.size(), made), RC_OK);
    EXPECT_EQ(made, 0u);
    EXPECT_EQ(whole_path(file), (outcome{RC_OK, original}));
}

// Hand-made files whose results follow from the format alone, each with the
// least input after which the stream must already know a failure (0: only
// at the end of the input).
struct damaged_case {
    const char* what;
    std::string file;
    int rc;
    std::string bytes;
    size_t known_after;
};

std::string header(int style, const std::string& name, uint32_t size)
{
    std::string h = "Kel";
    h += static_cast<char>(style);
    h += static_cast<char>(name.size());
    h += name;
    for (int i = 0; i < 4; ++i)
        h += static_cast<char>(size >> (8 * i));
    if (style == 2)
        h += std::string("\x03\0\0\0", 4);
    return h;
}

// The tree bits of node flags and values, packed most significant bit first.
struct bit_writer {
    std::string bytes;
    int used = 0;
    void put(unsigned value, int bits)
    {
        for (int i = bits - 1; i >= 0; --i) {
            if (used % 8 == 0)
                bytes += '\0';
            if ((value >> i) & 1u)
                bytes.back() = static_cast<char>(bytes.back() | (0x80 >> (used % 8)));
            ++used;
        }
    }
    void inner() { put(0x001, 9); }
    void leaf(uint8_t v) { put(0x100 | v, 9); }
};

// A full tree of the given height in pre-order.
void full_tree(bit_writer& w, int height)
{
    if (height == 0) {
        w.leaf('z');
        return;
    }
    w.inner();
    full_tree(w, height - 1);
    full_tree(w, height - 1);
}

std::vector<damaged_case> damaged_cases()
{
    // "ab" tree: the leaf 'b' for bit 0, the leaf 'a' for bit 1.
    const std::string ab_tree("\x00\xD8\xAC\x20", 4);
    bit_writer too_deep;
    for (int i = 0; i < 257; ++i)
        too_deep.inner();
    bit_writer too_many;
    full_tree(too_many, 9); // 1023 nodes, 10 levels
    return {
        {"no bytes", "", RC_IO_ERROR, "", 0},
        {"two bytes", "Ke", RC_IO_ERROR, "", 0},
        {"wrong magic", "Kex", RC_BAD_FORMAT, "", 3},
        {"magic in the wrong case", "kel\x02\x01" "a", RC_BAD_FORMAT, "", 3},
        {"magic only", "Kel", RC_IO_ERROR, "", 0},
        {"ends at the name length", "Kel\x02", RC_IO_ERROR, "", 0},
        {"name longer than 66", "Kel\x02\x43" + std::string(70, 'n'), RC_BAD_FORMAT, "", 5},
        {"empty name", std::string("Kel\x02\x00", 5) + "abcdefgh", RC_IO_ERROR, "", 5},
        {"ends inside the name", "Kel\x02\x05" "abc", RC_IO_ERROR, "", 0},
        {"ends inside tree_size", header(2, "a", 3).substr(0, 12), RC_IO_ERROR, "", 0},
        // Without the tree_size field those bytes begin the tree, which runs
        // out of bits among inner nodes.
        {"style 3 reads on into the tree", "Kel\x03\x01" "a" + std::string("\x03\0\0\0\x03\0\0", 7),
         RC_BAD_FORMAT, "", 0},
        {"no tree", header(2, "a", 3), RC_BAD_FORMAT, "", 0},
        {"tree cut short", header(2, "a", 3) + ab_tree.substr(0, 2), RC_BAD_FORMAT, "", 0},
        // A single leaf, A0 80, cut after its first byte: 7 of its 8 value
        // bits came, and a one-leaf tree would need no more.
        {"leaf value cut short", header(3, "a", 3) + "\xA0", RC_BAD_FORMAT, "", 0},
        {"size 0, two leaves, no data", header(3, "a", 0) + ab_tree, RC_OK, "", 0},
        {"size 0, one leaf", header(1, "a", 0) + "\xA0\x80", RC_OK, "", 0},
        {"one leaf needs no data", header(2, "a", 5) + "\xB0\x80", RC_OK, "aaaaa", 0},
        {"data missing", header(2, "a", 3) + ab_tree, RC_IO_ERROR, "", 0},
        // 0xC0 decodes to a a b b b b b b; the ninth byte has no bits.
        {"data ends early", header(2, "a", 9) + ab_tree + "\xC0", RC_IO_ERROR, "aabbbbbb", 0},
        {"data exactly", header(2, "a", 8) + ab_tree + "\xC0", RC_OK, "aabbbbbb", 0},
        {"bytes behind the data", header(2, "a", 3) + ab_tree + "\xC0" + "junk", RC_OK, "aab", 0},
        {"tree deeper than 255 levels", header(2, "a", 3) + too_deep.bytes + "data",
         RC_BAD_FORMAT, "", header(2, "a", 3).size() + (256 * 9 + 7) / 8},
        {"tree of more than 511 nodes", header(2, "a", 3) + too_many.bytes, RC_BAD_FORMAT, "",
         header(2, "a", 3).size() + (511 * 9 + 7) / 8},
    };
}

TEST(StreamExpander, GivesTheWholePathsResultsForDamagedFiles)
{
    for (const damaged_case& c : damaged_cases()) {
        for (size_t in_piece : {size_t{1}, size_t{3}, WHOLE}) {
            const outcome got = stream_path(c.file, in_piece, 5);
            EXPECT_EQ(got, (outcome{c.rc, c.bytes})) << c.what << ", pieces of " << in_piece;
        }
        expect_same_as_whole(c.file, WHOLE, WHOLE, c.what);
    }
}

TEST(StreamExpander, ReportsAFailureAsSoonAsTheBytesMakeItCertain)
{
    for (const damaged_case& c : damaged_cases()) {
        stream_expander s;
        char out[16];
        int rc = STREAM_MORE;
        size_t fed = 0;
        while (fed < c.file.size() && rc == STREAM_MORE) {
            size_t used = 0, made = 0;
            rc = s.feed(c.file.data() + fed, 1, used, out, sizeof out, made);
            fed += used;
        }
        if (c.rc == RC_OK) {
            EXPECT_TRUE(rc == RC_OK || rc == STREAM_MORE) << c.what;
            continue;
        }
        if (c.known_after == 0) {
            EXPECT_EQ(rc, STREAM_MORE) << c.what << ": refused before the input ended";
            continue;
        }
        EXPECT_EQ(rc, c.rc) << c.what;
        EXPECT_EQ(fed, c.known_after) << c.what;
        // The result stays until reset.
        size_t used = 0, made = 0;
        EXPECT_EQ(s.feed("Kel", 3, used, out, sizeof out, made), c.rc) << c.what;
        EXPECT_EQ(used, 0u);
        EXPECT_EQ(s.finish(out, sizeof out, made), c.rc) << c.what;
    }
}

// Files small enough to cut at every offset: header fields of both lengths,
// a one-leaf tree, the 256-leaf tree, and data sections of a few bytes to a
// few thousand.
std::vector<std::string> small_files()
{
    return {
        compress("aab", 2),
        compress("", 2),
        compress(std::string(40, 'q'), 3),
        compress(text_bytes(300), 1),
        compress(text_bytes(5000), 3),
        compress(fibonacci_bytes(14, 9), 2, std::string(66, 'n')),
    };
}

TEST(StreamExpander, CutAtEveryOffsetGivesTheWholePathsResult)
{
    for (const std::string& file : small_files()) {
        const outcome full = whole_path(file);
        ASSERT_EQ(full.rc, RC_OK);
        for (size_t len = 0; len <= file.size(); ++len) {
            const std::string cut = file.substr(0, len);
            const std::string what = "cut to " + std::to_string(len) + " of " +
                                     std::to_string(file.size());
            expect_same_as_whole(cut, WHOLE, WHOLE, what);
            // Whatever is restored before a failure is the original's start.
            const outcome pieces = stream_path(cut, 7, 3);
            EXPECT_EQ(full.bytes.compare(0, pieces.bytes.size(), pieces.bytes), 0) << what;
            EXPECT_EQ(comparable(pieces), comparable(stream_path(cut, WHOLE, WHOLE))) << what;

            // Until the end of the input is declared, a start of a valid file
            // is never refused.
            stream_expander s;
            std::string out(full.bytes.size() + 1, '\0');
            size_t used = 0, made = 0;
            const int rc = s.feed(cut.data(), cut.size(), used, out.data(), out.size(), made);
            EXPECT_TRUE(rc == STREAM_MORE || rc == RC_OK) << what << ": " << rc;
        }
    }
}

TEST(StreamExpander, FlippedBytesGiveTheWholePathsResult)
{
    const std::vector<std::string> files = {
        compress("aab", 2),
        compress(text_bytes(3000), 3),
        compress(skewed_bytes(2000, 4), 1),
    };
    for (const std::string& file : files) {
        // The header, the tree and the first data bytes, then a sparser look
        // at the rest of the data.
        for (size_t at = 0; at < file.size(); at += at < 700 ? 1 : 97) {
            for (unsigned mask : {0x01u, 0x10u, 0x80u, 0xFFu}) {
                std::string bad = file;
                bad[at] = static_cast<char>(bad[at] ^ mask);
                const std::string what =
                    "byte " + std::to_string(at) + " ^ " + std::to_string(mask);
                expect_same_as_whole(bad, WHOLE, WHOLE, what);
                if (at % 5 == 0)
                    expect_same_as_whole(bad, 2, 7, what + ", pieces");
            }
        }
    }
}

TEST(StreamExpander, StartsAfreshAfterReset)
{
    const std::string first = text_bytes(30000);
    const std::string second = random_bytes(20000, 8, 40);
    const std::string second_file = compress(second, 3, "second.bin");
    stream_expander s;

    // Half of one file, then another file whole.
    const std::string first_file = compress(first, 2);
    std::string out(first.size(), '\0');
    size_t used = 0, made = 0;
    ASSERT_EQ(s.feed(first_file.data(), first_file.size() / 2, used, out.data(), 100, made),
              STREAM_MORE);
    s.reset();
    EXPECT_FALSE(s.header_read());
    EXPECT_EQ(s.stored_name(), "");
    EXPECT_EQ(s.original_size(), 0u);
    EXPECT_EQ(stream_path(s, second_file, 1000, 333), (outcome{RC_OK, second}));
    EXPECT_EQ(s.stored_name(), "second.bin");

    // After a failure.
    s.reset();
    EXPECT_EQ(stream_path(s, "Kex", WHOLE, WHOLE).rc, RC_BAD_FORMAT);
    s.reset();
    EXPECT_EQ(stream_path(s, first_file, 4096, 4096), (outcome{RC_OK, first}));
}

TEST(StreamExpander, RefusesCallsItCannotTake)
{
    stream_expander s;
    char out[8];
    size_t used = 9, made = 9;
    EXPECT_EQ(s.feed(nullptr, 1, used, out, sizeof out, made), RC_BAD_ARGS);
    EXPECT_EQ(used, 0u);
    EXPECT_EQ(made, 0u);
    EXPECT_EQ(s.feed("K", 1, used, nullptr, 1, made), RC_BAD_ARGS);
    EXPECT_EQ(s.feed("Ke", 2, used, nullptr, 0, made), STREAM_MORE);
    EXPECT_EQ(used, 2u);
    EXPECT_EQ(s.finish(out, sizeof out, made), RC_IO_ERROR);
    // Input after the end was declared.
    stream_expander t;
    const std::string file = compress(text_bytes(5000), 2);
    EXPECT_EQ(t.feed(file.data(), 1000, used, out, sizeof out, made), STREAM_MORE);
    EXPECT_EQ(t.finish(out, sizeof out, made), STREAM_MORE);
    EXPECT_EQ(t.feed(file.data() + 1000, 1, used, out, sizeof out, made), RC_BAD_ARGS);
    EXPECT_EQ(t.finish(out, sizeof out, made), STREAM_MORE);
}

// Heap bytes in use, small blocks and mapped ones; only the GNU C library
// tells.
#if defined(__GLIBC__)
size_t heap_in_use()
{
    const struct mallinfo2 m = mallinfo2();
    return m.uordblks + m.hblkhd;
}
#endif

TEST(StreamExpander, HoldsTheSameMemoryWhateverTheFileLength)
{
    static_assert(sizeof(stream_expander) < 16 * 1024);
#if !defined(__GLIBC__)
    GTEST_SKIP() << "only the GNU C library reports the heap in use (mallinfo2)";
#else
    const std::string unit = text_bytes(1 << 16);
    std::string big;
    for (int i = 0; i < 64; ++i)
        big += unit; // 4 MiB
    const std::string file = compress(big, 2);
    std::vector<char> out(1 << 16);

    const size_t before = heap_in_use();
    auto s = std::make_unique<stream_expander>();
    size_t off = 0, restored = 0, at_first_output = 0, peak = 0;
    int rc = STREAM_MORE;
    while (rc == STREAM_MORE && off < file.size()) {
        size_t used = 0, made = 0;
        rc = s->feed(file.data() + off, std::min<size_t>(65536, file.size() - off), used,
                     out.data(), out.size(), made);
        off += used;
        if (restored == 0 && made != 0)
            at_first_output = heap_in_use();
        restored += made;
        peak = std::max(peak, heap_in_use());
    }
    EXPECT_EQ(rc, RC_OK);
    EXPECT_EQ(restored, big.size());
    // The tables are made once the tree is read; decoding 4 MiB adds nothing.
    EXPECT_EQ(peak, at_first_output);
    EXPECT_LT(peak - before, size_t{256} << 10);
#endif
}

TEST(StreamExpanderC, RestoresAFileThroughTheCInterface)
{
    const std::string original = skewed_bytes(30000, 6);
    const std::string file = compress(original, 3, "notes.txt");
    kelb_dstream* s = kelb_dstream_create();
    ASSERT_NE(s, nullptr);
    EXPECT_STREQ(kelb_dstream_stored_name(s), "");
    EXPECT_EQ(kelb_dstream_original_size(s), 0u);

    std::string restored;
    char out[1000];
    size_t off = 0;
    int rc = -1;
    while (rc == -1 && off < file.size()) {
        size_t used = 0, made = 0;
        rc = kelb_dstream_feed(s, file.data() + off, std::min<size_t>(777, file.size() - off),
                               &used, out, sizeof out, &made);
        off += used;
        restored.append(out, made);
        EXPECT_EQ(kelb_dstream_done(s), rc == 0 ? 1 : 0);
    }
    while (rc == -1) {
        size_t made = 0;
        rc = kelb_dstream_finish(s, out, sizeof out, &made);
        restored.append(out, made);
    }
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(kelb_dstream_done(s), 1);
    EXPECT_TRUE(restored == original);
    EXPECT_STREQ(kelb_dstream_stored_name(s), "notes.txt");
    EXPECT_EQ(kelb_dstream_original_size(s), original.size());

    // Damaged input, then the same handle for a new file.
    size_t used = 0, made = 0;
    EXPECT_EQ(kelb_dstream_reset(s), 0);
    EXPECT_EQ(kelb_dstream_feed(s, "Kex", 3, &used, out, sizeof out, &made), 2);
    EXPECT_EQ(kelb_dstream_finish(s, out, sizeof out, &made), 2);
    EXPECT_EQ(kelb_dstream_reset(s), 0);
    EXPECT_EQ(kelb_dstream_feed(s, "Ke", 2, &used, out, sizeof out, &made), -1);
    EXPECT_EQ(kelb_dstream_finish(s, out, sizeof out, &made), 4);
    kelb_dstream_free(s);

    EXPECT_EQ(kelb_dstream_feed(nullptr, "Kel", 3, &used, out, sizeof out, &made), 1);
    EXPECT_EQ(kelb_dstream_finish(nullptr, out, sizeof out, &made), 1);
    EXPECT_EQ(kelb_dstream_reset(nullptr), 1);
    EXPECT_EQ(kelb_dstream_done(nullptr), 0);
    EXPECT_STREQ(kelb_dstream_stored_name(nullptr), "");
    kelb_dstream_free(nullptr);
}

} // namespace
