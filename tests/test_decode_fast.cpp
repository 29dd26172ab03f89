// The fast decoder against the straightforward one: the same bytes, result
// and input position for every kind of data, tree and damage, on one thread
// and on several with chunks small enough that every seam case occurs.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <random>
#include <string>
#include <thread>
#include <vector>

#if defined(_WIN32)
#include <fcntl.h>
#include <io.h>
#else
#include <unistd.h>
#endif

#include "bintree.h"
#include "bufferio.h"
#include "code_tree.h"
#include "decode.h"
#include "engine/decode_chunks.h"
#include "engine/decode_fast.h"
#include "encode.h"
#include "result.h"
#include "code_trees.h"
#include "test_support.h"

namespace kelb {
namespace {

using namespace kelb::test;

// The data section sits between a prefix (the header and tree of a real
// file) and whatever follows it, so that both the start and the final
// position are tested away from the file's ends.
const std::string PREFIX = "HDR\x01\x02";

struct outcome {
    int rc;
    std::string bytes;
    long in_pos;
};

// on: the job's bit stream; null for one of the run's own.
template <class Fn>
outcome run(Fn fn, tree_node* tree, const std::string& data, uint32_t count,
            bit_stream* on = nullptr)
{
    bit_stream own;
    bit_stream& bits = on != nullptr ? *on : own;
    FILE* in = file_with(PREFIX + data);
    std::fseek(in, static_cast<long>(PREFIX.size()), SEEK_SET);
    FILE* out = kelb::test::temp_stream();
    int rc = fn(bits, in, out, tree, count);
    outcome o{rc, {}, std::ftell(in)};
    o.bytes = read_all(out);
    std::fclose(in);
    std::fclose(out);
    return o;
}

outcome run_simple(tree_node* tree, const std::string& data, uint32_t count,
                   bit_stream* on = nullptr)
{
    return run(&decode_data_simple, tree, data, count, on);
}

outcome run_fast(tree_node* tree, const std::string& data, uint32_t count,
                 const decode_options& options, decode_stats* stats = nullptr,
                 bit_stream* on = nullptr)
{
    return run(
        [&](bit_stream& bits, FILE* in, FILE* out, tree_node* t, uint32_t n) {
            return decode_data(bits, in, out, t, n, options, stats);
        },
        tree, data, count, on);
}

// One thread and several, with the default split and with chunks of a few
// bytes, so that seams fall everywhere, long codes cross them and the
// previous chunk often fails to meet the next one within its marks.
struct engine_case {
    const char* what;
    decode_options options;
};
const engine_case ENGINES[] = {
    {"default", {}},
    {"1 thread, 64-byte chunks", {1, 64}},
    {"2 threads, 16-byte chunks", {2, 16}},
    {"3 threads, 40-byte chunks", {3, 40}},
    {"8 threads, 9-byte chunks", {8, 9}},
    {"8 threads, 1000-byte chunks", {8, 1000}},
    // One codeword a lookup: the plain table the fast one is held against.
    {"default, one-symbol table", {0, 0, nullptr, decode_table_form::one_symbol}},
    {"3 threads, 40-byte chunks, one-symbol table", {3, 40, nullptr, decode_table_form::one_symbol}},
};

void expect_same(tree_node* tree, const std::string& data, uint32_t count)
{
    outcome want = run_simple(tree, data, count);
    for (const auto& e : ENGINES) {
        SCOPED_TRACE(e.what);
        outcome got = run_fast(tree, data, count, e.options);
        EXPECT_EQ(got.rc, want.rc);
        EXPECT_TRUE(got.bytes == want.bytes)
            << "got " << got.bytes.size() << " bytes, want " << want.bytes.size();
        EXPECT_EQ(got.in_pos, want.in_pos);
    }
}

std::string encode_simple(tree_node* tree, const std::string& input)
{
    FILE* in = file_with(input);
    FILE* out = kelb::test::temp_stream();
    bit_stream bits;
    EXPECT_EQ(encode_data_simple(bits, in, out, tree, static_cast<uint32_t>(input.size())),
              RC_OK);
    std::string bytes = read_all(out);
    std::fclose(in);
    std::fclose(out);
    return bytes;
}

tree_ptr tree_of(const std::string& data, int style)
{
    byte_counts counts{};
    for (unsigned char c : data)
        ++counts[c];
    int rc = -1;
    int leaves = 0;
    tree_ptr tree(build_code_tree(counts, style, rc, leaves));
    EXPECT_EQ(rc, RC_OK);
    return tree;
}

// The set of code lengths of a tree, as a bit mask (bit L for length L < 64).
uint64_t code_lengths(const tree_node* node, int depth = 0)
{
    if (node_is_null(node))
        return 0;
    if (node_is_leaf(node))
        return depth < 64 ? uint64_t{1} << depth : 0;
    return code_lengths(node_left(node), depth + 1) | code_lengths(node_right(node), depth + 1);
}

std::string random_bytes(size_t len, uint32_t seed, int alphabet)
{
    std::mt19937 rng(seed);
    std::uniform_int_distribution<int> dist(0, alphabet - 1);
    std::string s(len, '\0');
    for (char& c : s)
        c = static_cast<char>(dist(rng));
    return s;
}

// Words of a small vocabulary with Zipf-like frequencies, spaces and line
// breaks: short codes, several per table entry.
std::string text_like(size_t len, uint32_t seed)
{
    static const char* words[] = {"the", "of", "and", "to", "in", "is", "that", "for",
                                  "it", "with", "as", "was", "on", "be", "by", "this",
                                  "Program", "License", "software", "copyright", "(c)",
                                  "WITHOUT", "warranty;", "distribute", "modify", "0x1F"};
    std::mt19937 rng(seed);
    std::vector<double> weights;
    for (size_t i = 0; i < std::size(words); ++i)
        weights.push_back(1.0 / static_cast<double>(i + 1));
    std::discrete_distribution<size_t> pick(weights.begin(), weights.end());
    std::string s;
    while (s.size() < len) {
        s += words[pick(rng)];
        s += rng() % 11 == 0 ? '\n' : ' ';
    }
    s.resize(len);
    return s;
}

// Counts 1, 1, 2, 3, 5, ...: the tree becomes a spine with codes of up to
// symbols - 1 bits.
std::string fibonacci_bytes(int symbols, uint32_t seed)
{
    std::string s;
    uint64_t a = 1, b = 1;
    for (int i = 0; i < symbols; ++i) {
        s.append(static_cast<size_t>(a), static_cast<char>(i * 5 + 1));
        uint64_t next = a + b;
        a = b;
        b = next;
    }
    std::mt19937 rng(seed);
    std::shuffle(s.begin(), s.end(), rng);
    return s;
}

// 256 values, half of them a little more than twice as frequent as the
// rest: codes of 7, 8 and 9 bits, the case in which a decode started at a
// wrong bit takes longest to fall into step.
std::string near_uniform(size_t len, uint32_t seed)
{
    std::mt19937 rng(seed);
    std::vector<double> weights(256);
    for (int i = 0; i < 256; ++i)
        weights[static_cast<size_t>(i)] = 1.0 + (i % 2) * 1.3;
    std::discrete_distribution<int> pick(weights.begin(), weights.end());
    std::string s(len, '\0');
    for (char& c : s)
        c = static_cast<char>(pick(rng));
    return s;
}

// One byte value, and now and then others: every code of two values is one
// bit long (each bit of the section is a codeword); with more values the one
// frequent byte keeps a 1-bit code beside long rare ones.
std::string mostly_one(size_t len, uint32_t seed, int others)
{
    std::mt19937 rng(seed);
    std::string s(len, 'a');
    for (size_t i = 0; i < len; i += 1 + rng() % 40)
        s[i] = static_cast<char>('b' + rng() % static_cast<uint32_t>(others));
    return s;
}

struct sample {
    const char* what;
    std::string data;
};

std::vector<sample> samples()
{
    return {
        {"text", text_like(30000, 1)},
        {"random bytes", random_bytes(20000, 2, 256)},
        {"few values", random_bytes(5000, 3, 3)},
        {"skewed, codes past 20 bits", fibonacci_bytes(24, 4)},
        {"near-uniform", near_uniform(20000, 5)},
        {"two values, 1-bit codes", mostly_one(40000, 6, 1)},
        // Seams meet at once over the first half, far later over the
        // second.
        {"1-bit codes, then near-uniform", mostly_one(30000, 7, 200) + near_uniform(30000, 8)},
        {"tiny", "abracadabra"},
    };
}

TEST(DecodeFast, AgreesWithTheSimplePathForEveryStyleAndEngine)
{
    for (const auto& s : samples()) {
        for (int style : {MAX_SIZE, SAVED_SIZE, AUTO_SIZE}) {
            SCOPED_TRACE(std::string(s.what) + ", style " + std::to_string(style));
            tree_ptr tree = tree_of(s.data, style);
            if (std::string(s.what) == "near-uniform") {
                ASSERT_EQ(code_lengths(tree.get()) & (uint64_t{3} << 8), uint64_t{3} << 8);
            }
            std::string section = encode_simple(tree.get(), s.data);
            // The bytes after the section must stay unread.
            std::string file = section + "\x5a\xa5\x00\xff";
            uint32_t n = static_cast<uint32_t>(s.data.size());
            outcome want = run_simple(tree.get(), file, n);
            ASSERT_EQ(want.rc, RC_OK);
            ASSERT_TRUE(want.bytes == s.data);
            expect_same(tree.get(), file, n);
            // Fewer bytes than were coded stop mid-section; more read the
            // fill bits and the bytes after the section as codes, and fail
            // where the file ends.
            expect_same(tree.get(), file, n / 2 + 1);
            expect_same(tree.get(), file, n + 40);
            // A 1 among the bits that fill the last byte up: every engine
            // refuses it once all the bytes are out.
            const unsigned used = static_cast<unsigned>(coded_bits(tree.get(), s.data) % 8);
            if (used != 0) {
                std::string filled = file;
                filled[section.size() - 1] = static_cast<char>(filled[section.size() - 1] | 1);
                want = run_simple(tree.get(), filled, n);
                EXPECT_EQ(want.rc, RC_BAD_FORMAT);
                EXPECT_TRUE(want.bytes == s.data);
                expect_same(tree.get(), filled, n);
            }
        }
    }
}

TEST(DecodeFast, EveryCutOfTheDataSectionFailsLikeTheSimplePath)
{
    for (const auto& s : {sample{"text", text_like(400, 6)},
                          sample{"skewed", fibonacci_bytes(14, 7)}}) {
        SCOPED_TRACE(s.what);
        tree_ptr tree = tree_of(s.data, SAVED_SIZE);
        std::string section = encode_simple(tree.get(), s.data);
        for (size_t cut = 0; cut <= section.size(); ++cut) {
            SCOPED_TRACE("cut at " + std::to_string(cut));
            expect_same(tree.get(), section.substr(0, cut), static_cast<uint32_t>(s.data.size()));
        }
    }
}

TEST(DecodeFast, DecodesCodesUpTo255Bits)
{
    // A hand-made spine whose used bytes have the longest codes; the deepest
    // two are 255 bits long.
    tree_ptr spine(spine_tree(255));
    std::mt19937 rng(8);
    std::string input;
    for (int i = 0; i < 3000; ++i) {
        int r = static_cast<int>(rng() % 16);
        input.push_back(static_cast<char>(r < 4 ? 255 : r < 8 ? 254 : rng() % 256));
    }
    std::string section = encode_simple(spine.get(), input);
    outcome got = run_fast(spine.get(), section, static_cast<uint32_t>(input.size()), {});
    EXPECT_EQ(got.rc, RC_OK);
    EXPECT_TRUE(got.bytes == input);
    expect_same(spine.get(), section, static_cast<uint32_t>(input.size()));

    // A MAX_SIZE tree of a sparse input gives the unused bytes codes of
    // 254 and 255 bits; a crafted section uses them.
    std::string sparse = std::string(1000, 'a') + std::string(10, 'b');
    tree_ptr wide = tree_of(sparse, MAX_SIZE);
    std::string crafted = random_bytes(300, 9, 256) + std::string(200, '\xff') + "\x7f" +
                          random_bytes(300, 10, 256);
    expect_same(wide.get(), crafted, 2000);
}

TEST(DecodeFast, LongCodesCrossTheInputBufferOfTheSingleThread)
{
    // Few bytes with 200-bit codes: a section of megabytes for a count that
    // stays on the single-thread path, which refills its buffer with codes
    // straddling every refill.
    tree_ptr spine(spine_tree(255));
    std::string input;
    std::mt19937 rng(23);
    for (int i = 0; i < 60000; ++i)
        input.push_back(static_cast<char>(190 + rng() % 20));
    std::string section = encode_simple(spine.get(), input);
    ASSERT_GT(section.size(), size_t{1} << 20);
    outcome want = run_simple(spine.get(), section, static_cast<uint32_t>(input.size()));
    ASSERT_TRUE(want.bytes == input);
    outcome got = run_fast(spine.get(), section, static_cast<uint32_t>(input.size()), {});
    EXPECT_EQ(got.rc, want.rc);
    EXPECT_TRUE(got.bytes == want.bytes);
    EXPECT_EQ(got.in_pos, want.in_pos);
    // And cut short: the last code is missing.
    std::string cut = section.substr(0, section.size() - 30);
    want = run_simple(spine.get(), cut, static_cast<uint32_t>(input.size()));
    got = run_fast(spine.get(), cut, static_cast<uint32_t>(input.size()), {});
    EXPECT_EQ(want.rc, RC_IO_ERROR);
    EXPECT_EQ(got.rc, want.rc);
    EXPECT_TRUE(got.bytes == want.bytes);
}

TEST(DecodeFast, RefusesCodesThatLeadToAMissingChild)
{
    // Inner nodes with one child, at shallow and at deep levels: random data
    // sooner or later takes the missing branch.
    tree_node* shallow_half = node_set_left(node_new(1), leaf('y'));
    tree_ptr shallow(inner(2, leaf('x'), shallow_half));

    tree_node* deep = spine_tree(40);
    tree_node* node = deep;
    for (int i = 0; i < 30; ++i)
        node = node_right(node);
    // Cut off the left leaf at depth 31 (it stays owned through a new
    // one-child parent in its place).
    tree_node* cut = node_left(node);
    tree_node* stub = node_set_right(node_new(77), cut);
    node_set_left(node, stub);
    tree_ptr deep_tree(deep);

    std::string ones_then_random = std::string(3, '\xff') + "\xfc" + random_bytes(4000, 11, 256);
    for (uint32_t seed : {12u, 13u, 14u}) {
        std::string data = random_bytes(4000, seed, 256);
        ASSERT_EQ(run_simple(shallow.get(), data, 20000).rc, RC_BAD_FORMAT);
        expect_same(shallow.get(), data, 20000);
        expect_same(deep_tree.get(), data, 20000);
    }
    ASSERT_EQ(run_simple(deep_tree.get(), ones_then_random, 20000).rc, RC_BAD_FORMAT);
    expect_same(deep_tree.get(), ones_then_random, 20000);
}

TEST(DecodeFast, CountZeroAndOneLeafTreesReadNothing)
{
    tree_ptr tree = tree_of("abcabcaab", SAVED_SIZE);
    outcome got = run_fast(tree.get(), "\x12\x34", 0, {});
    EXPECT_EQ(got.rc, RC_OK);
    EXPECT_EQ(got.bytes, "");
    EXPECT_EQ(got.in_pos, static_cast<long>(PREFIX.size()));

    tree_ptr one(leaf('q'));
    for (uint32_t count : {0u, 1u, 70000u}) {
        got = run_fast(one.get(), "", count, {2, 16});
        EXPECT_EQ(got.rc, RC_OK);
        EXPECT_TRUE(got.bytes == std::string(count, 'q'));
        EXPECT_EQ(got.in_pos, static_cast<long>(PREFIX.size()));
    }
}

TEST(DecodeFast, RefusesWhileAnotherBitStreamPassIsOpen)
{
    // Like the simple path, a tree of several leaves needs the bit stream:
    // with a pass open elsewhere nothing is written, whatever the count, and
    // that pass stays usable. Afterwards the decoder has freed the stream.
    tree_ptr tree = tree_of("abcabcaab", SAVED_SIZE);
    const std::string data("\0\x34", 2); // codes of 0 bits, filled with 0 bits
    FILE* busy = kelb::test::temp_stream();
    bit_stream bits;
    ASSERT_EQ(bits.bio_set_mode(busy, BIO_WRITE), RC_OK);
    for (uint32_t count : {0u, 3u}) {
        outcome want = run_simple(tree.get(), data, count, &bits);
        outcome got = run_fast(tree.get(), data, count, {}, nullptr, &bits);
        EXPECT_EQ(want.rc, RC_BAD_FORMAT);
        EXPECT_EQ(got.rc, want.rc);
        EXPECT_EQ(got.bytes, "");
    }
    EXPECT_EQ(bits.bio_put_bit(1), 1);
    EXPECT_EQ(bits.bio_set_mode(busy, BIO_WRITE_END), RC_OK);
    std::fclose(busy);
    outcome got = run_fast(tree.get(), data, 3, {}, nullptr, &bits);
    EXPECT_EQ(got.rc, RC_OK);
    FILE* next = kelb::test::temp_stream();
    EXPECT_EQ(bits.bio_set_mode(next, BIO_READ), RC_OK);
    EXPECT_EQ(bits.bio_set_mode(next, BIO_READ_END), RC_OK);
    std::fclose(next);
}

TEST(DecodeFast, AFailedWriteIsABadFormat)
{
    FILE* full = std::fopen("/dev/full", "wb");
    if (full == nullptr)
        GTEST_SKIP() << "no /dev/full";
    std::setvbuf(full, nullptr, _IONBF, 0);
    // Long enough for several windows of chunks, so that the writes that
    // overlap the decoding fail too.
    std::string data = text_like(200000, 15);
    tree_ptr tree = tree_of(data, SAVED_SIZE);
    std::string section = encode_simple(tree.get(), data);
    tree_ptr one(leaf('q'));
    for (const auto& e : ENGINES) {
        SCOPED_TRACE(e.what);
        for (tree_node* t : {tree.get(), one.get()}) {
            FILE* in = file_with(section);
            bit_stream bits;
            EXPECT_EQ(decode_data(bits, in, full, t, static_cast<uint32_t>(data.size()),
                                       e.options),
                      RC_BAD_FORMAT);
            std::fclose(in);
        }
    }
    std::fclose(full);

    // A regular file opened for reading only: it cannot be reserved, and
    // the reason reaches the caller as the single writer's would.
    FILE* read_only = std::tmpfile();
    ASSERT_NE(read_only, nullptr);
    FILE* refusing = std::fopen(("/proc/self/fd/" + std::to_string(fileno(read_only))).c_str(), "rb");
    ASSERT_NE(refusing, nullptr);
    for (const auto& e : ENGINES) {
        SCOPED_TRACE(e.what);
        FILE* in = file_with(section);
        bit_stream bits;
        errno = 0;
        EXPECT_EQ(decode_data(bits, in, refusing, tree.get(),
                                   static_cast<uint32_t>(data.size()), e.options),
                  RC_BAD_FORMAT);
        EXPECT_EQ(errno, EBADF);
        std::fclose(in);
    }
    std::fclose(refusing);
    std::fclose(read_only);
}

// An output that has no position (a pipe) takes the chunks' gathered
// writes as a file does.
TEST(DecodeFast, APipeGetsTheSameBytesOnManyThreads)
{
    std::string data = text_like(300000, 17);
    tree_ptr tree = tree_of(data, SAVED_SIZE);
    std::string section = encode_simple(tree.get(), data);
    int fds[2];
#if defined(_WIN32)
    ASSERT_EQ(_pipe(fds, 1 << 16, _O_BINARY), 0);
#else
    ASSERT_EQ(pipe(fds), 0);
#endif
    std::string got;
    std::thread reader([&] {
        char buf[4096];
        int n;
        while ((n = static_cast<int>(read(fds[0], buf, sizeof buf))) > 0)
            got.append(buf, static_cast<size_t>(n));
    });
    FILE* out = fdopen(fds[1], "wb");
    ASSERT_NE(out, nullptr);
    FILE* in = file_with(section);
    bit_stream bits;
    const decode_options options{8, 1000};
    EXPECT_EQ(decode_data(bits, in, out, tree.get(), static_cast<uint32_t>(data.size()), options),
              RC_OK);
    std::fclose(out);
    reader.join();
    std::fclose(in);
    close(fds[0]);
    EXPECT_TRUE(got == data) << "got " << got.size() << " bytes";
}

// The decoded bytes may go to the file past the stream's buffer; the stream
// must still put what was buffered before them first, what is written after
// them last, and tell the position after them. A short output goes through
// the buffer, a long one in blocks past it.
TEST(DecodeFast, TheOutputStreamStaysInStepAroundTheDecodedBytes)
{
    const std::string before = "before", after = "after";
    for (const size_t n : {size_t{5000}, size_t{40000}, size_t{200000}}) {
        std::string data = text_like(n, 16);
        tree_ptr tree = tree_of(data, SAVED_SIZE);
        std::string section = encode_simple(tree.get(), data);
        for (const auto& e : ENGINES) {
            SCOPED_TRACE(std::string(e.what) + ", " + std::to_string(n) + " bytes");
            FILE* in = file_with(section);
            FILE* out = kelb::test::temp_stream();
            ASSERT_NE(out, nullptr);
            std::fwrite(before.data(), 1, before.size(), out);
            bit_stream bits;
            EXPECT_EQ(decode_data(bits, in, out, tree.get(), static_cast<uint32_t>(data.size()), e.options),
                      RC_OK);
            EXPECT_EQ(std::ftell(out), static_cast<long>(before.size() + data.size()));
            std::fwrite(after.data(), 1, after.size(), out);
            EXPECT_EQ(std::ftell(out), static_cast<long>(before.size() + data.size() + after.size()));
            EXPECT_TRUE(read_all(out) == before + data + after);
            std::fclose(in);
            std::fclose(out);
        }
    }
}

TEST(DecodeFast, DamagedSectionsDecodeAlikeOnEveryEngine)
{
    // Flipped bits change the codeword boundaries from the damage on; the
    // chunks after it must still chain to the same bytes.
    for (const auto& s : {sample{"text", text_like(20000, 16)},
                          sample{"near-uniform", near_uniform(20000, 17)},
                          sample{"skewed", fibonacci_bytes(30, 18)}}) {
        SCOPED_TRACE(s.what);
        tree_ptr tree = tree_of(s.data, SAVED_SIZE);
        std::string section = encode_simple(tree.get(), s.data);
        std::mt19937 rng(19);
        for (int k = 0; k < 8; ++k)
            section[rng() % section.size()] ^= static_cast<char>(1 << (rng() % 8));
        expect_same(tree.get(), section, static_cast<uint32_t>(s.data.size()));
    }
}

TEST(DecodeFast, SeamsOnMultiplesOfTheCodeLengthAreTrueBoundaries)
{
    // When every code has the same length, chunks start on multiples of it
    // counted from the section's start, so each chunk's first codeword is
    // already a true one and no seam needs a single extra step.
    struct equal_codes {
        const char* what;
        std::string data;
        size_t bits;
    };
    const equal_codes cases[] = {
        {"256 values, 8-bit codes", random_bytes(1 << 16, 20, 256), 8},
        {"8 values, 3-bit codes", random_bytes(1 << 16, 21, 8), 3},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        tree_ptr tree = tree_of(c.data, SAVED_SIZE);
        std::string section = encode_simple(tree.get(), c.data);
        ASSERT_EQ(section.size(), (c.data.size() * c.bits + 7) / 8);
        decode_stats stats;
        outcome got = run_fast(tree.get(), section, static_cast<uint32_t>(c.data.size()),
                               {4, 334}, &stats);
        EXPECT_EQ(got.rc, RC_OK);
        EXPECT_TRUE(got.bytes == c.data);
        EXPECT_GT(stats.seams, 20u);
        EXPECT_EQ(stats.synced, stats.seams);
        EXPECT_EQ(stats.sync_bits_max, 0u);
        EXPECT_EQ(stats.redone, 0u);
    }
}

TEST(DecodeFast, SeamsThatDoNotMeetAreDecodedAgain)
{
    // Chunks of 9 bytes record their first 36 bits only: near-uniform codes
    // often take longer than that to fall into step, and some seams are
    // decoded again from the verified position; others meet.
    std::string data = near_uniform(20000, 22);
    tree_ptr tree = tree_of(data, SAVED_SIZE);
    std::string section = encode_simple(tree.get(), data);
    decode_stats stats;
    outcome got = run_fast(tree.get(), section, static_cast<uint32_t>(data.size()), {3, 9}, &stats);
    EXPECT_EQ(got.rc, RC_OK);
    EXPECT_TRUE(got.bytes == data);
    EXPECT_EQ(got.in_pos, static_cast<long>(PREFIX.size() + section.size()));
    EXPECT_GT(stats.redone, 0u);
    EXPECT_GT(stats.synced, 0u);
}

TEST(DecodeFast, LargeSectionsUseTheDefaultSplit)
{
    // Above the threshold for threads, with the engine's own chunk sizes;
    // the fast encoder makes the section, the simple decoder need not be
    // run. Short codes make short chunks, whose output still fits their
    // buffers: no window hands over to the single-thread path early, so the
    // seams are many.
    struct large_case {
        const char* what;
        std::string data;
        uint64_t min_seams;
    };
    const large_case cases[] = {
        {"text", text_like(size_t{10} << 20, 21), 1},
        {"two values, 1-bit codes", mostly_one(size_t{4} << 20, 24, 1), 8},
        {"one 1-bit code, long rare ones", mostly_one(size_t{4} << 20, 25, 200), 8},
        {"1-bit codes, then near-uniform",
         mostly_one(size_t{3} << 20, 26, 200) + near_uniform(size_t{3} << 20, 27), 8},
    };
    for (const auto& c : cases) {
        tree_ptr tree = tree_of(c.data, SAVED_SIZE);
        FILE* in = file_with(c.data);
        FILE* enc = kelb::test::temp_stream();
        bit_stream bits;
        ASSERT_EQ(encode_data(bits, in, enc, tree.get(), static_cast<uint32_t>(c.data.size())),
                  RC_OK);
        std::fclose(in);
        std::string section = read_all(enc) + "tail";
        std::fclose(enc);
        for (int threads : {1, 4}) {
            SCOPED_TRACE(std::string(c.what) + ", threads " + std::to_string(threads));
            decode_stats stats;
            outcome got = run_fast(tree.get(), section, static_cast<uint32_t>(c.data.size()),
                                   {threads, 0}, &stats);
            EXPECT_EQ(got.rc, RC_OK);
            EXPECT_TRUE(got.bytes == c.data);
            EXPECT_EQ(got.in_pos, static_cast<long>(PREFIX.size() + section.size() - 4));
            EXPECT_GE(stats.seams, c.min_seams);
        }
    }
}

// The seam-chaining step on its own, on this thread: chunks that start at
// arbitrary bits of a section, as the threads would leave them. Whether the
// seams meet within the marks (long marks), mostly do not (one bit of
// marks), or a chunk failed and has no marks at all (its memory could not be
// had), the chain keeps exactly the true decode up to a true codeword start.
TEST(DecodeFast, ChainingTheSeamsKeepsTheTrueDecode)
{
    const std::string data = near_uniform(30000, 23);
    tree_ptr tree = tree_of(data, SAVED_SIZE);
    const std::string section = encode_simple(tree.get(), data);
    std::vector<uint8_t> buf(section.begin(), section.end());
    buf.resize(buf.size() + DECODE_SLACK, 0);
    decode_tables tables;
    decode_build(tree.get(), tables);
    const uint64_t valid = section.size() * 8;

    // The true codeword starts: decoded one codeword at a time.
    std::vector<uint64_t> starts{0};
    {
        uint64_t pos = 0;
        std::vector<uint8_t> out(data.size() + 64);
        uint8_t* o = out.data();
        while (starts.size() <= data.size()) {
            uint8_t* at = o;
            ASSERT_EQ(decode_run(tables, buf.data(), valid, pos, pos + 1, o, at + 1), DECODE_STOPPED);
            starts.push_back(pos);
        }
    }

    struct chain_case {
        const char* what;
        uint64_t mark_bits;
        int failed_chunk; // -1: none
    };
    const chain_case cases[] = {
        {"seams meet", 4096, -1},
        {"seams decoded again", 1, -1},
        {"a failed chunk without marks", 4096, 3},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        constexpr size_t N = 7;
        const uint64_t lim = valid - 4096;
        std::vector<decode_chunk> chunks(N);
        for (size_t i = 0; i < N; ++i)
            chunks[i].start = i == 0 ? 0 : i * (lim / N) + 3 * i + 1;
        for (size_t i = 0; i < N; ++i) {
            chunks[i].end = i + 1 < N ? chunks[i + 1].start : lim;
            chunks[i].mark_end = i == 0 ? 0 : std::min(chunks[i].start + c.mark_bits, chunks[i].end);
        }
        window_runs runs{tables, buf.data(), valid, chunks.data(), N};
        for (size_t i = 0; i < N; ++i) {
            ASSERT_TRUE(runs.prepare(i));
            runs.own_run(i);
        }
        if (c.failed_chunk >= 0) {
            decode_chunk& f = chunks[static_cast<size_t>(c.failed_chunk)];
            f.status = DECODE_OUT_FULL;
            f.out_len = 0;
            f.marks.clear();
        }
        for (size_t i = 0; i + 1 < N; ++i)
            runs.seam_run(i);

        uint64_t remaining = data.size();
        std::vector<byte_piece> kept;
        decode_stats stats;
        const seam_chain chain = chain_seams(runs, remaining, kept, &stats);
        std::string got;
        for (const auto& piece : kept)
            got.append(reinterpret_cast<const char*>(piece.data), piece.len);
        EXPECT_FALSE(chain.handed_over);
        EXPECT_EQ(got.size(), data.size() - remaining);
        EXPECT_TRUE(got == data.substr(0, got.size()));
        ASSERT_LT(got.size(), starts.size());
        EXPECT_EQ(chain.verified, starts[got.size()]);
        EXPECT_GE(chain.verified, lim);
        EXPECT_EQ(stats.seams, N - 1);
        if (c.mark_bits == 1 || c.failed_chunk >= 0) {
            EXPECT_GT(stats.redone, 0u);
        } else {
            EXPECT_EQ(stats.synced, stats.seams);
        }
    }
}

// The kernel on both table forms, from arbitrary bits (as a chunk's guessed
// start is), with stops and output limits anywhere: the multi-symbol table
// takes several codewords a lookup and the one-symbol table one, yet every
// run must end alike (status, position, bytes, the bit that failed).
// Interleaved lanes of unequal lengths must end as each run alone does, and
// runs that record codeword starts must record the same ones.
TEST(DecodeTable, TheFormsAndTheLanesAgreeRunForRun)
{
    tree_node* half = node_set_left(node_new(1), leaf('y'));
    tree_ptr missing_child(inner(2, leaf('x'), inner(3, half, leaf('z'))));
    struct table_case {
        const char* what;
        tree_ptr tree;
        std::string section;
    };
    std::vector<table_case> cases;
    for (const auto& s : samples()) {
        tree_ptr tree = tree_of(s.data, SAVED_SIZE);
        std::string section = encode_simple(tree.get(), s.data);
        cases.push_back({s.what, std::move(tree), section});
    }
    cases.push_back({"a missing child", std::move(missing_child), random_bytes(3000, 7, 256)});

    std::mt19937 rng(99);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        if (node_is_leaf(c.tree.get()))
            continue;
        std::vector<uint8_t> buf(c.section.begin(), c.section.end());
        buf.resize(buf.size() + DECODE_SLACK, 0);
        const uint64_t valid = c.section.size() * 8;
        decode_tables multi, one;
        decode_build(c.tree.get(), multi);
        decode_build(c.tree.get(), one, decode_table_form::one_symbol);

        struct run_end {
            int status;
            uint64_t pos, bad;
            std::vector<uint8_t> out;
            bool operator==(const run_end&) const = default;
        };
        auto random_run = [&](uint64_t& start, uint64_t& stop, size_t& cap) {
            start = rng() % valid;
            stop = start + rng() % (valid - start + 100);
            cap = rng() % 3 == 0 ? rng() % 64 : rng() % 40000;
        };
        auto single = [&](const decode_tables& t, uint64_t start, uint64_t stop, size_t cap) {
            run_end e{0, start, 0, std::vector<uint8_t>(cap)};
            uint8_t* o = e.out.data();
            e.status = decode_run(t, buf.data(), valid, e.pos, stop, o, o + cap, &e.bad);
            if (e.status == DECODE_STOPPED || e.status == DECODE_OUT_FULL)
                e.bad = 0;
            e.out.resize(static_cast<size_t>(o - e.out.data()));
            return e;
        };
        // The tree itself, walked bit by bit: what no table takes part in.
        auto walked = [&](uint64_t start, uint64_t stop, size_t cap) {
            run_end e{DECODE_STOPPED, start, 0, {}};
            while (e.pos < stop && e.out.size() < cap) {
                const tree_node* node = c.tree.get();
                uint64_t p = e.pos;
                for (;;) {
                    if (p >= valid) {
                        e.status = DECODE_MISSING;
                        break;
                    }
                    const bool one_bit = (buf[p >> 3] >> (7 - (p & 7))) & 1;
                    const tree_node* next = one_bit ? node_right(node) : node_left(node);
                    if (node_is_null(next)) {
                        e.status = DECODE_NO_PATH;
                        break;
                    }
                    ++p;
                    node = next;
                    if (node_is_leaf(node))
                        break;
                }
                if (e.status != DECODE_STOPPED) {
                    e.bad = p;
                    return e;
                }
                e.out.push_back(node_value(node));
                e.pos = p;
            }
            if (e.pos < stop)
                e.status = DECODE_OUT_FULL;
            return e;
        };
        for (int trial = 0; trial < 300; ++trial) {
            uint64_t start, stop;
            size_t cap;
            random_run(start, stop, cap);
            const run_end want = walked(start, stop, cap);
            ASSERT_TRUE(single(multi, start, stop, cap) == want)
                << "from " << start << " to " << stop << ", " << cap << " bytes";
            ASSERT_TRUE(single(one, start, stop, cap) == want)
                << "from " << start << " to " << stop << ", " << cap << " bytes";
        }
        for (int trial = 0; trial < 40; ++trial) {
            constexpr int N = 4;
            decode_lane lanes[N];
            std::vector<uint8_t> outs[N];
            for (int k = 0; k < N; ++k) {
                size_t cap;
                random_run(lanes[k].pos, lanes[k].stop, cap);
                outs[k].resize(cap);
                lanes[k].out = outs[k].data();
                lanes[k].out_end = outs[k].data() + cap;
            }
            const decode_lane asked[N] = {lanes[0], lanes[1], lanes[2], lanes[3]};
            decode_run_lanes(multi, buf.data(), valid, lanes, N);
            for (int k = 0; k < N; ++k) {
                const run_end want = walked(asked[k].pos, asked[k].stop, outs[k].size());
                EXPECT_EQ(lanes[k].status, want.status);
                EXPECT_EQ(lanes[k].pos, want.pos);
                EXPECT_TRUE(std::vector<uint8_t>(outs[k].data(), lanes[k].out) == want.out);
            }
        }
        for (int trial = 0; trial < 40; ++trial) {
            uint64_t start, stop;
            size_t cap;
            random_run(start, stop, cap);
            const uint64_t mark_end = start + rng() % 5000;
            auto marking = [&](const decode_tables& t) {
                std::vector<uint64_t> marks((mark_end - start + 63) / 64 + 1, 0);
                run_end e{0, start, 0, std::vector<uint8_t>(cap)};
                uint8_t* o = e.out.data();
                e.status = decode_run_marking(t, buf.data(), valid, e.pos, stop, o, o + cap,
                                              marks.data(), start, mark_end);
                e.out.resize(static_cast<size_t>(o - e.out.data()));
                return std::make_pair(e, marks);
            };
            ASSERT_TRUE(marking(multi) == marking(one));
        }
    }
}

} // namespace
} // namespace kelb
