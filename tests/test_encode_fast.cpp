// The fast encoder against the tree-walking one, byte for byte and result for
// result: random, text-like, skewed and near-uniform inputs under every tree
// style, crafted trees with codes up to 255 bits and duplicate leaves, and
// every failure, on one thread and on several with tiny chunks; the pair
// tables of the kernel, and files read at their offsets.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <functional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#if !defined(_WIN32)
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include "bintree.h"
#include "bufferio.h"
#include "engine/code_table.h"
#include "code_tree.h"
#include "encode.h"
#include "engine/encode_fast.h"
#include "engine/encode_kernel.h"
#include "engine/histogram.h"
#include "platform/byte_io.h"
#include "platform/io.h"
#include "platform/work_pool.h"
#include "result.h"
#include "code_trees.h"
#include "test_support.h"

namespace kelb {
namespace {

using namespace kelb::test;

struct encoded {
    int rc;
    std::string bytes;
    bool operator==(const encoded&) const = default;
};

std::ostream& operator<<(std::ostream& os, const encoded& e)
{
    return os << "rc " << e.rc << ", " << e.bytes.size() << " bytes";
}

using encoder = std::function<int(bit_stream&, FILE*, FILE*, tree_node*, uint32_t)>;

// Runs fn over input with a few bytes already in the output, as the header
// and tree stand before the data section; the result holds what follows.
// bits is the job's bit stream.
encoded run(const encoder& fn, bit_stream& bits, tree_node* tree, const std::string& input,
            uint32_t count)
{
    FILE* in = kelb::test::temp_stream();
    FILE* out = kelb::test::temp_stream();
    std::fwrite(input.data(), 1, input.size(), in);
    std::rewind(in);
    std::fputs("HDR", out);
    std::fflush(out);
    const int rc = fn(bits, in, out, tree, count);
    encoded e{rc, read_all(out).substr(3)};
    std::fclose(in);
    std::fclose(out);
    return e;
}

// The same on a bit stream of its own.
encoded run(const encoder& fn, tree_node* tree, const std::string& input, uint32_t count)
{
    bit_stream bits;
    return run(fn, bits, tree, input, count);
}

encoder simple() { return encode_data_simple; }

encoder fast(int threads, uint64_t chunk)
{
    return [=](bit_stream& bits, FILE* in, FILE* out, tree_node* tree, uint32_t count) {
        return encode_data(bits, in, out, tree, count, encode_options{threads, chunk});
    };
}

struct engine {
    const char* name;
    encoder fn;
};

// One thread on the plain path, then the chunked path with chunk sizes that
// put seams at every bit position.
std::vector<engine> engines()
{
    return {
        {"serial", fast(1, 0)},
        {"1 thread, 7-byte chunks", fast(1, 7)},
        {"2 threads, 1000-byte chunks", fast(2, 1000)},
        {"3 threads, 4097-byte chunks", fast(3, 4097)},
        {"8 threads, 3-byte chunks", fast(8, 3)},
        {"8 threads, 64 KiB chunks", fast(8, 65536)},
    };
}

void expect_same_as_simple(tree_node* tree, const std::string& input, uint32_t count)
{
    const encoded want = run(simple(), tree, input, count);
    for (const auto& e : engines()) {
        SCOPED_TRACE(e.name);
        EXPECT_EQ(run(e.fn, tree, input, count), want);
    }
}

byte_counts count_bytes(const std::string& s)
{
    byte_counts c{};
    for (unsigned char b : s)
        ++c[b];
    return c;
}

std::string random_bytes(size_t n, uint32_t seed)
{
    std::mt19937 rng(seed);
    std::string s(n, '\0');
    for (auto& ch : s)
        ch = static_cast<char>(rng() & 0xFF);
    return s;
}

// Words of skewed letters with spaces and newlines.
std::string text_like(size_t n, uint32_t seed)
{
    std::mt19937 rng(seed);
    std::geometric_distribution<int> letter(0.15);
    std::string s;
    while (s.size() < n) {
        const int r = letter(rng);
        s.push_back(r < 26 ? static_cast<char>('a' + r) : (r % 7 == 0 ? '\n' : ' '));
    }
    return s;
}

// Byte i about twice as likely as byte i + 1: codes of 20 and more bits.
std::string skewed(size_t n, uint32_t seed)
{
    std::mt19937 rng(seed);
    std::geometric_distribution<int> g(0.5);
    std::string s(n, '\0');
    for (auto& ch : s)
        ch = static_cast<char>(std::min(g(rng), 255));
    return s;
}

// Nearly equal counts of all 256 values, some a little more frequent: a mix
// of 8- and 9-bit codes.
std::string near_uniform(size_t n, uint32_t seed)
{
    std::mt19937 rng(seed);
    std::string s(n, '\0');
    for (auto& ch : s)
        ch = static_cast<char>(rng() % 5 == 0 ? rng() % 40 : rng() % 256);
    return s;
}

// A right spine: byte i < 255 has the code of i ones and a zero, byte 255 the
// code of 255 ones, so every length from 1 to 255 occurs.
tree_node* spine_tree()
{
    tree_node* node = leaf(255);
    for (int i = 254; i >= 0; --i)
        node = inner(i + 1, leaf(i), node);
    return node;
}

// A tree of random shape by merging random pairs; leaf values are random, so
// some repeat (the later leaf, left to right, is the byte's leaf) and some
// bytes have none.
tree_node* random_tree(int leaves, uint32_t seed)
{
    std::mt19937 rng(seed);
    std::vector<tree_node*> items;
    for (int i = 0; i < leaves; ++i)
        items.push_back(leaf(static_cast<int>(rng() % 256)));
    while (items.size() > 1) {
        const size_t a = rng() % items.size();
        tree_node* x = items[a];
        items.erase(items.begin() + static_cast<long>(a));
        const size_t b = rng() % items.size();
        tree_node* y = items[b];
        items[b] = inner(1, x, y);
    }
    return items[0];
}

// Random bytes restricted to the values that have a leaf in tree.
std::string bytes_with_codes(tree_node* tree, size_t n, uint32_t seed)
{
    leaf_table table{};
    collect_leaves(table, tree);
    std::vector<char> have;
    for (int v = 0; v < 256; ++v)
        if (table[v] != nullptr)
            have.push_back(static_cast<char>(v));
    std::mt19937 rng(seed);
    std::string s(n, '\0');
    for (auto& ch : s)
        ch = have[rng() % have.size()];
    return s;
}

TEST(EncodeFast, MatchesTheTreeWalkOnEveryKindOfInputAndStyle)
{
    struct input {
        const char* what;
        std::string bytes;
    };
    const input inputs[] = {
        {"random bytes", random_bytes(60000, 1)},
        {"text-like", text_like(60000, 2)},
        {"skewed bytes", skewed(60000, 3)},
        {"near-uniform bytes", near_uniform(60000, 4)},
        {"one byte value", std::string(10001, 'q')},
        {"two byte values", std::string(5000, 'a') + std::string(3, 'b')},
    };
    for (const auto& in : inputs) {
        for (int style : {MAX_SIZE, SAVED_SIZE, AUTO_SIZE}) {
            SCOPED_TRACE(std::string(in.what) + ", style " + std::to_string(style));
            int rc = 0, leaves = 0;
            tree_ptr tree(build_code_tree(count_bytes(in.bytes), style, rc, leaves));
            ASSERT_EQ(rc, RC_OK);
            expect_same_as_simple(tree.get(), in.bytes,
                                  static_cast<uint32_t>(in.bytes.size()));
        }
    }
}

TEST(EncodeFast, MatchesTheTreeWalkAroundBlockAndChunkSizes)
{
    const std::string text = text_like((1 << 20) + 9, 5);
    int rc = 0, leaves = 0;
    tree_ptr tree(build_code_tree(count_bytes(text), SAVED_SIZE, rc, leaves));
    for (size_t n : {size_t{1}, size_t{2}, size_t{7}, size_t{8}, size_t{9}, size_t{4096},
                     size_t{65535}, size_t{65536}, size_t{65537}, size_t{1} << 20,
                     (size_t{1} << 20) + 9}) {
        SCOPED_TRACE(n);
        expect_same_as_simple(tree.get(), text.substr(0, n), static_cast<uint32_t>(n));
    }
}

TEST(EncodeFast, MatchesTheTreeWalkOnCraftedTreesWithLongCodes)
{
    tree_ptr spine(spine_tree());
    // Every length from 1 to 255, in particular both sides of one
    // accumulator step; about 16 bytes of codes per byte, so the one-thread
    // path also writes out its buffer between long codes.
    expect_same_as_simple(spine.get(), random_bytes(45000, 6), 45000);
    std::string lengths;
    for (int v : {56, 57, 58, 63, 64, 65, 127, 128, 254, 255})
        lengths += std::string(3, static_cast<char>(v)) + "\x01";
    expect_same_as_simple(spine.get(), lengths, static_cast<uint32_t>(lengths.size()));

    // A code ending exactly where the accumulator is full, or one bit short
    // or past it: the codes after it, all 0 bits here, show any stray bits.
    for (int first = 1; first <= 64; ++first) {
        for (int second : {55, 56, 57, 58, 64}) {
            SCOPED_TRACE(std::to_string(first) + " then " + std::to_string(second) + " bits");
            const std::string input = std::string{static_cast<char>(first - 1),
                                                  static_cast<char>(second - 1)} +
                                      std::string(9, '\0');
            expect_same_as_simple(spine.get(), input, static_cast<uint32_t>(input.size()));
        }
    }

    for (uint32_t seed = 10; seed < 16; ++seed) {
        SCOPED_TRACE(seed);
        tree_ptr tree(random_tree(seed % 2 == 0 ? 300 : 40, seed));
        const std::string input = bytes_with_codes(tree.get(), 20000, seed);
        expect_same_as_simple(tree.get(), input, static_cast<uint32_t>(input.size()));
    }

    tree_ptr one(leaf('a'));
    for (uint32_t n : {1u, 8u, 9u, 20000u}) {
        SCOPED_TRACE(n);
        expect_same_as_simple(one.get(), std::string(n, 'a'), n);
    }
}

// The kernel with a pair table against the kernel without: the same bytes
// and the same stopping point, for narrow and wide tables, pairs too long
// for one entry, codes up to 255 bits and bytes without a code anywhere in
// an eight-byte step, at every starting shift.
TEST(EncodeFast, PairTablesEncodeWhatSingleCodesEncode)
{
    struct example {
        const char* what;
        tree_node* tree;
        std::string input;
    };
    const std::string text = text_like(3000, 20);
    const std::string random = random_bytes(3000, 21);
    int rc = 0, leaves = 0;
    std::vector<example> examples = {
        {"text (wide)", build_code_tree(count_bytes(text), SAVED_SIZE, rc, leaves), text},
        {"random bytes (narrow)", build_code_tree(count_bytes(random), SAVED_SIZE, rc, leaves), random},
        {"one leaf (narrow)", leaf('a'), std::string(77, 'a')},
        {"every length to 255 (wide)", spine_tree(), random_bytes(3000, 22)},
    };
    tree_ptr holes(random_tree(40, 23));
    std::string holed = bytes_with_codes(holes.get(), 3000, 24);
    examples.push_back({"bytes without a code", holes.release(), holed});
    for (auto& ex : examples) {
        tree_ptr owned(ex.tree);
        code_table single, paired;
        build_code_table(ex.tree, single);
        build_code_table(ex.tree, paired);
        ASSERT_TRUE(build_pair_codes(paired));
        ASSERT_EQ(paired.pairs_narrow != nullptr, single.max_len <= NARROW_CODE_BITS) << ex.what;
        std::vector<std::string> inputs = {ex.input};
        // A byte without a code (where the tree leaves one out) at every
        // place of a step.
        leaf_table lt{};
        collect_leaves(lt, ex.tree);
        for (int v = 0; v < 256; ++v) {
            if (lt[v] != nullptr)
                continue;
            for (size_t at : {0, 1, 3, 4, 5, 7, 8, 15, 61})
                inputs.push_back(ex.input.substr(0, at) + static_cast<char>(v) + ex.input.substr(at));
            break;
        }
        for (const std::string& in : inputs) {
            const auto* p = reinterpret_cast<const uint8_t*>(in.data());
            for (unsigned shift = 0; shift < 8; ++shift) {
                SCOPED_TRACE(std::string(ex.what) + ", shift " + std::to_string(shift));
                const size_t room = in.size() * 32 + ENCODE_SLACK + 1;
                std::vector<uint8_t> want(room), got(room);
                const size_t want_n = encode_bytes_at(single, p, in.size(), want.data(), shift);
                const size_t got_n = encode_bytes_at(paired, p, in.size(), got.data(), shift);
                ASSERT_EQ(got_n, want_n);
                uint64_t bits = shift;
                for (size_t i = 0; i < want_n; ++i)
                    bits += single.len[p[i]];
                const auto whole = static_cast<long>((bits + 7) / 8);
                ASSERT_TRUE(std::equal(want.begin(), want.begin() + whole, got.begin()));
                // The variant every host runs, where this one runs another.
                std::vector<uint8_t> portable(room);
                bit_writer w{portable.data(), 0, shift};
                ASSERT_EQ(encode_bytes_portable(paired, p, in.size(), w), want_n);
                ASSERT_EQ(bytes_written(w, portable.data()), static_cast<size_t>(whole));
                ASSERT_TRUE(std::equal(want.begin(), want.begin() + whole, portable.begin()));
            }
        }
    }
}

TEST(CodeTable, HoldsTheCodesOfTheTreeWalk)
{
    tree_ptr tree(spine_tree());
    code_table t;
    build_code_table(tree.get(), t);
    EXPECT_EQ(t.max_len, 255);
    for (int v = 0; v < 256; ++v) {
        const int len = v < 255 ? v + 1 : 255;
        ASSERT_EQ(t.len[v], len) << v;
        EXPECT_EQ(t.step_len[v], len <= FAST_CODE_BITS ? len : 0) << v;
        EXPECT_EQ(t.pair_len[v], len <= PAIR_CODE_BITS ? len : PAIR_NONE) << v;
        EXPECT_EQ(t.quad_len[v], len <= QUAD_CODE_BITS ? len : PAIR_NONE) << v;
        // i ones and then, below 255, a zero.
        for (int i = 0; i < len; ++i) {
            const int bit = (t.words[v][i / 64] >> (63 - i % 64)) & 1;
            EXPECT_EQ(bit, i < v ? 1 : 0) << v << " bit " << i;
        }
    }
    byte_counts counts{};
    counts[0] = 3;
    counts[254] = 2;
    EXPECT_EQ(coded_bits(t, counts), 3u * 1 + 2u * 255);

    tree_ptr small(inner(2, leaf('x'), inner(1, leaf('y'), leaf('z'))));
    build_code_table(small.get(), t);
    EXPECT_EQ(t.len['y'], 2);
    EXPECT_EQ(t.left['y'], uint64_t{2} << 62);
    EXPECT_EQ(t.pair_len['q'], PAIR_NONE);
    EXPECT_EQ(t.quad_len['q'], PAIR_NONE);
    EXPECT_EQ(t.len['q'], 0);
    counts = byte_counts{};
    counts['q'] = 1;
    EXPECT_EQ(coded_bits(t, counts), UINT64_MAX);
}

TEST(EncodeFast, FailuresWriteWhatTheTreeWalkWrites)
{
    const std::string text = text_like(50000, 7);
    int rc = 0, leaves = 0;
    tree_ptr tree(build_code_tree(count_bytes(text), SAVED_SIZE, rc, leaves));
    // '#' never occurs in text, so it has no leaf.
    struct example {
        const char* what;
        std::string input;
        uint32_t count;
    };
    const example examples[] = {
        {"empty input", "", 10},
        {"input one byte short", text, 50001},
        {"input much shorter than count", text.substr(0, 12345), 40000},
        {"a byte without a leaf first", "#" + text, 50001},
        {"a byte without a leaf in the middle", text.substr(0, 30011) + "#" + text, 60000},
        {"a byte without a leaf last", text.substr(0, 4096) + "#", 4097},
        {"a byte without a leaf then a short input", text.substr(0, 999) + "#", 5000},
    };
    for (const auto& ex : examples) {
        SCOPED_TRACE(ex.what);
        const encoded want = run(simple(), tree.get(), ex.input, ex.count);
        EXPECT_EQ(want.rc, RC_FAILED);
        expect_same_as_simple(tree.get(), ex.input, ex.count);
    }
}

TEST(EncodeFast, AFullDiskFails)
{
    FILE* full = std::fopen("/dev/full", "wb");
    if (full == nullptr)
        GTEST_SKIP() << "no /dev/full";
    const std::string text = text_like(300000, 8);
    int rc = 0, leaves = 0;
    tree_ptr tree(build_code_tree(count_bytes(text), SAVED_SIZE, rc, leaves));
    for (const auto& e : engines()) {
        SCOPED_TRACE(e.name);
        for (size_t n : {size_t{5}, text.size()}) {
            FILE* in = kelb::test::temp_stream();
            std::fwrite(text.data(), 1, n, in);
            std::rewind(in);
            bit_stream bits;
            EXPECT_EQ(e.fn(bits, in, full, tree.get(), static_cast<uint32_t>(n)), RC_FAILED);
            std::fclose(in);
            // When the final flush fails the bit stream keeps its pass open;
            // end it on a stream that flushes before the next engine runs.
            FILE* f = kelb::test::temp_stream();
            (void)bits.bio_set_mode(f, BIO_WRITE_END);
            EXPECT_EQ(bits.bio_set_mode(f, BIO_WRITE), RC_OK);
            EXPECT_EQ(bits.bio_set_mode(f, BIO_WRITE_END), RC_OK);
            std::fclose(f);
            std::clearerr(full);
        }
    }
    std::fclose(full);
}

TEST(EncodeFast, RefusesToRunWhileAnotherPassIsOpen)
{
    tree_ptr tree(leaf('a'));
    FILE* other = kelb::test::temp_stream();
    bit_stream bits;
    ASSERT_EQ(bits.bio_set_mode(other, BIO_WRITE), RC_OK);
    for (const auto& e : engines()) {
        SCOPED_TRACE(e.name);
        EXPECT_EQ(run(e.fn, bits, tree.get(), "aaa", 3), (encoded{RC_FAILED, ""}));
    }
    EXPECT_EQ(bits.bio_set_mode(other, BIO_WRITE_END), RC_OK);
    std::fclose(other);
}

TEST(EncodeFast, LargeInputOnAllCoresMatchesOneCore)
{
    // Rounds large enough to be read, encoded and written at the same time.
    // Large enough for the default engine to use every core it may run on.
    const std::string text = text_like(size_t{9} << 20, 9) + random_bytes(100, 10);
    int rc = 0, leaves = 0;
    tree_ptr tree(build_code_tree(count_bytes(text), MAX_SIZE, rc, leaves));
    const auto n = static_cast<uint32_t>(text.size());
    const encoded one = run(fast(1, 0), tree.get(), text, n);
    EXPECT_EQ(one.rc, RC_OK);
    EXPECT_EQ(run(fast(0, 0), tree.get(), text, n), one);
    EXPECT_EQ(run(fast(4, 0), tree.get(), text, n), one);
    EXPECT_EQ(run(fast(2, 0), tree.get(), text, n), one);
    EXPECT_EQ(run(simple(), tree.get(), text, n), one);

    // A stream that cannot be read at an offset is read in order.
    {
        test::fed_pipe pipe(text);
        FILE* out = kelb::test::temp_stream();
        bit_stream bits;
        EXPECT_EQ(encode_data(bits, pipe.stream(), out, tree.get(), n, encode_options{3, 1 << 20}),
                  RC_OK);
        EXPECT_EQ(read_all(out), one.bytes);
        pipe.finish();
        std::fclose(out);
    }

    // Failures in a later round, while earlier ones are still being written.
    const encoded short_input = run(simple(), tree.get(), text, n + 5);
    EXPECT_EQ(short_input.rc, RC_FAILED);
    EXPECT_EQ(run(fast(2, 1 << 20), tree.get(), text, n + 5), short_input);
    EXPECT_EQ(run(fast(0, 0), tree.get(), text, n + 5), short_input);
    tree_ptr saved(build_code_tree(count_bytes(text), SAVED_SIZE, rc, leaves));
    std::string changed = text;
    changed[(size_t{6} << 20) + 3] = '#';
    const encoded no_leaf = run(simple(), saved.get(), changed, n);
    EXPECT_EQ(no_leaf.rc, RC_FAILED);
    EXPECT_EQ(run(fast(2, 1 << 20), saved.get(), changed, n), no_leaf);
    EXPECT_EQ(run(fast(0, 0), saved.get(), changed, n), no_leaf);

    // A write that fails while later rounds are read and encoded.
    if (FILE* full = std::fopen("/dev/full", "wb")) {
        for (const auto& fn : {fast(0, 0), fast(2, 1 << 20)}) {
            FILE* in = kelb::test::temp_stream();
            std::fwrite(text.data(), 1, text.size(), in);
            std::rewind(in);
            bit_stream bits;
            EXPECT_EQ(fn(bits, in, full, tree.get(), n), RC_FAILED);
            std::fclose(in);
            FILE* f = kelb::test::temp_stream();
            (void)bits.bio_set_mode(f, BIO_WRITE_END);
            std::fclose(f);
            std::clearerr(full);
        }
        std::fclose(full);
    }
}

// A temporary file of text three blocks of the one-thread passes and a
// part long, with the tree of its counts, and the checks of both passes
// over it through a kind of source.
struct text_file {
    using source_of = std::function<byte_source()>;

    std::string text = text_like((size_t{3} << 20) + 12345, 40);
    uint32_t n = static_cast<uint32_t>(text.size());
    tree_ptr tree;
    FILE* in = kelb::test::temp_stream();
    int fd = fileno(in);

    text_file()
    {
        int rc = 0, leaves = 0;
        tree.reset(build_code_tree(count_bytes(text), SAVED_SIZE, rc, leaves));
        std::fwrite(text.data(), 1, text.size(), in);
        std::fflush(in);
    }
    ~text_file() { std::fclose(in); }

    // On one thread and on several (in small blocks where block_size says
    // so): the counts of the text, and the bytes of the plain encoder.
    void expect_both_passes(const source_of& source, size_t block_size) const
    {
        const encoded want = run(simple(), tree.get(), text, n);
        for (int threads : {1, 3}) {
            SCOPED_TRACE(threads);
            pool_holder pool(threads);
            byte_source counted = source();
            byte_counts counts{};
            EXPECT_EQ(histogram_read(counted, n, counts, pool, threads > 1 ? block_size : 0), n);
            EXPECT_EQ(counts, count_bytes(text));
            const encoder from_file = [&](bit_stream&, FILE*, FILE* out, tree_node* t, uint32_t count) {
                byte_source s = source();
                byte_sink sink = byte_sink::to_stream(out);
                const int r = encode_section(s, sink, t, count, encode_options{threads, 0, &pool});
                EXPECT_EQ(s.error(), 0);
                EXPECT_EQ(s.ended_at(), UINT64_MAX);
                return r == RC_IO_ERROR ? RC_FAILED : r;
            };
            EXPECT_EQ(run(from_file, tree.get(), text, n), want);
        }
    }

#if !defined(_WIN32)
    // After the file is cut to cut_at bytes: either pass ends there, as the
    // end of the data (no read error), the encoding with the code of a
    // failed read.
    void expect_cut_short(const source_of& source, uint64_t cut_at) const
    {
        ASSERT_EQ(ftruncate(fd, static_cast<off_t>(cut_at)), 0);
        for (int threads : {1, 3}) {
            SCOPED_TRACE(threads);
            pool_holder pool(threads);
            byte_source cut_count = source();
            byte_counts counts{};
            EXPECT_EQ(histogram_read(cut_count, n, counts, pool), cut_at);
            EXPECT_EQ(cut_count.error(), 0);
            byte_source cut = source();
            FILE* out = kelb::test::temp_stream();
            byte_sink sink = byte_sink::to_stream(out);
            EXPECT_EQ(encode_section(cut, sink, tree.get(), n, encode_options{threads, 0, &pool}), RC_IO_ERROR);
            EXPECT_EQ(cut.error(), 0) << "the end of the data, not a failed read";
            EXPECT_EQ(cut.ended_at(), cut_at);
            std::fclose(out);
        }
    }
#endif
};

// A file is read at its offsets in both passes, on one thread and on
// several: the same counts and bytes as through a stream. A file cut short
// after it was measured ends either pass early.
TEST(EncodeFast, AFileIsReadAtItsOffsetsAndAFileCutShortFailsCleanly)
{
    const text_file f;
    const auto source = [&] { return byte_source::of_file(f.fd, 0, "in"); };
    f.expect_both_passes(source, 65536);
#if !defined(_WIN32)
    f.expect_cut_short(source, uint64_t{1} << 20);
#endif
}

#if !defined(_WIN32)
// One thread reads a mapped input in place in both passes, however many the
// pool has: the same counts and bytes as at offsets. A file cut short after
// it was mapped, here inside the second block (whose page reads as zeros
// past the new end), ends either pass there instead of killing the process.
TEST(EncodeFast, AMappedInputIsReadInPlaceAndAFileCutShortFailsCleanly)
{
    const text_file f;
    input_mapping map;
    if (!map.map(f.fd, f.n)) {
        // Refused only where a handler of someone else's owns SIGBUS (a
        // sanitizer's, unless told handle_sigbus=0).
        struct sigaction now{};
        ASSERT_EQ(sigaction(SIGBUS, nullptr, &now), 0);
        ASSERT_TRUE((now.sa_flags & SA_SIGINFO) || now.sa_handler != SIG_DFL);
        GTEST_SKIP() << "SIGBUS has a handler of the test runner's";
    }
    const auto source = [&] { return byte_source::of_mapped_file(f.fd, map, "in"); };
    f.expect_both_passes(source, 0);
#if defined(__has_feature)
#if __has_feature(thread_sanitizer)
    // ThreadSanitizer's own signal handling ends the process on this fault
    // before the library's handler can take it.
    GTEST_SKIP() << "a file cut short under a mapping is not tested under ThreadSanitizer";
#endif
#endif
    f.expect_cut_short(source, (uint64_t{1} << 20) + 1000);
}

// A program's own SIGBUS handler stays its own: the library then reads
// inputs at offsets rather than map them. In a child, as the handler stays
// for the rest of the process.
TEST(EncodeFast, AProgramsOwnBusErrorHandlerIsNeverReplaced)
{
    FILE* in = kelb::test::temp_stream();
    const std::string text(size_t{2} << 20, 'k');
    std::fwrite(text.data(), 1, text.size(), in);
    std::fflush(in);
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        struct sigaction mine{};
        mine.sa_handler = [](int) { _exit(3); };
        sigemptyset(&mine.sa_mask);
        if (sigaction(SIGBUS, &mine, nullptr) != 0)
            _exit(4);
        input_mapping map;
        const bool mapped = map.map(fileno(in), text.size());
        struct sigaction now{};
        sigaction(SIGBUS, nullptr, &now);
        _exit(mapped ? 1 : now.sa_handler != mine.sa_handler ? 2 : 0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    std::fclose(in);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "1: mapped anyway, 2: the handler was replaced";
}
#endif

} // namespace
} // namespace kelb
