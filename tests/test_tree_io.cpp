// Tests of the serialised code tree: its exact bytes, write-then-read of
// every tree size, where reading leaves the stream, the steps that write
// header and tree or read them back, damaged or hostile trees, and the
// memory forms of all of these held against the stream forms.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "bintree.h"
#include "bufferio.h"
#include "code_trees.h"
#include "format.h"
#include "header.h"
#include "result.h"
#include "tree_io.h"
#include "test_support.h"

using namespace kelb;

namespace {

using bytes = std::vector<uint8_t>;

using kelb::test::inner;
using kelb::test::leaf;

// Same shape, same values at every node, and parent links that match.
bool same_tree(const tree_node* a, const tree_node* b)
{
    if (node_is_null(a) || node_is_null(b))
        return node_is_null(a) && node_is_null(b);
    if (node_value(a) != node_value(b) || node_is_leaf(a) != node_is_leaf(b))
        return false;
    if (node_is_leaf(a))
        return true;
    return node_parent(node_left(b)) == b && node_parent(node_right(b)) == b &&
           same_tree(node_left(a), node_left(b)) && same_tree(node_right(a), node_right(b));
}

// The expected serialisation, built independently of the bit stream: 9 bits
// per node in pre-order, packed most significant bit first.
void preorder_bits(const tree_node* n, std::vector<bool>& bits)
{
    bits.push_back(node_is_leaf(n) != 0);
    for (int i = 7; i >= 0; --i)
        bits.push_back((node_value(n) >> i) & 1);
    if (!node_is_leaf(n)) {
        preorder_bits(node_left(n), bits);
        preorder_bits(node_right(n), bits);
    }
}

bytes expected_bytes(const tree_node* tree)
{
    std::vector<bool> bits;
    preorder_bits(tree, bits);
    bytes out((bits.size() + 7) / 8, 0);
    for (size_t i = 0; i < bits.size(); ++i)
        if (bits[i])
            out[i / 8] |= static_cast<uint8_t>(0x80 >> (i % 8));
    return out;
}

enum class shape { left_chain, right_chain, balanced, zigzag };

// A tree of leaves leaf values, distinct while leaves <= 256, and inner
// values counting up from 1.
struct tree_maker {
    int next_leaf = 0;
    int next_inner = 1;

    tree_node* make(int leaves, shape s, int depth = 0)
    {
        if (leaves == 1)
            return leaf((next_leaf++ * 167 + 3) & 0xFF);
        int left_leaves = 1;
        switch (s) {
        case shape::left_chain: left_leaves = leaves - 1; break;
        case shape::right_chain: left_leaves = 1; break;
        case shape::balanced: left_leaves = leaves / 2; break;
        case shape::zigzag: left_leaves = depth % 2 ? leaves - 1 : 1; break;
        }
        const int v = next_inner++;
        tree_node* l = make(left_leaves, s, depth + 1);
        tree_node* r = make(leaves - left_leaves, s, depth + 1);
        return inner(v, l, r);
    }
};

tree_ptr wide_tree()
{
    tree_maker maker;
    return tree_ptr(maker.make(257, shape::balanced));
}

bytes header_bytes(int style, uint32_t size, const std::string& name = "x")
{
    bytes h = {'K', 'e', 'l', static_cast<uint8_t>(style), static_cast<uint8_t>(name.size())};
    for (char c : name)
        h.push_back(static_cast<uint8_t>(c));
    for (int i = 0; i < 4; ++i)
        h.push_back(static_cast<uint8_t>(size >> (8 * i)));
    if (style == SAVED_SIZE)
        h.insert(h.end(), {0, 0, 0, 0});
    return h;
}

bytes cat(bytes a, const bytes& b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

class TreeIo : public ::testing::Test {
protected:
    // The bit stream of the job under test; each test has its own.
    bit_stream bits;

    void TearDown() override
    {
        close_files();
    }

    // Closes the streams made so far: a C library may hold only a few
    // hundred open at once (the Windows one 512 by default).
    void close_files()
    {
        for (FILE* f : files_)
            std::fclose(f);
        files_.clear();
    }

    FILE* file_with(const bytes& content)
    {
        FILE* f = kelb::test::temp_stream();
        EXPECT_NE(f, nullptr);
        if (!content.empty()) {
            EXPECT_EQ(std::fwrite(content.data(), 1, content.size(), f), content.size());
        }
        std::rewind(f);
        files_.push_back(f);
        return f;
    }

    static bytes contents(FILE* f)
    {
        std::fflush(f);
        std::rewind(f);
        bytes out;
        int c;
        while ((c = std::fgetc(f)) != EOF)
            out.push_back(static_cast<uint8_t>(c));
        return out;
    }

    bytes written(tree_node* tree)
    {
        FILE* f = file_with({});
        EXPECT_EQ(write_tree(bits, f, tree), RC_OK);
        return contents(f);
    }

    static file_header fresh_header()
    {
        file_header h;
        std::memset(&h, 0, sizeof h);
        h.tree = node_null();
        return h;
    }

private:
    std::vector<FILE*> files_;
};

TEST_F(TreeIo, KnownTreesHaveKnownBytes)
{
    struct {
        const char* what;
        std::function<tree_node*()> make;
        bytes out;
    } const cases[] = {
        {"a single leaf 41", [] { return leaf(0x41); }, {0xA0, 0x80}},
        {"three 61 and one 62", [] { return inner(1, leaf(0x62), leaf(0x61)); },
         {0x00, 0xD8, 0xAC, 0x20}},
        {"the empty tree, as a leaf of 0", [] { return node_null(); }, {0x80, 0x00}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        tree_ptr tree(c.make());
        EXPECT_EQ(written(tree.get()), c.out);
    }
}

TEST_F(TreeIo, WriteThenReadGivesTheSameTreeForEveryLeafCount)
{
    const shape shapes[] = {shape::left_chain, shape::right_chain, shape::balanced,
                            shape::zigzag};
    const bytes behind = {'D', 'A', 'T', 'A'};
    for (int leaves = 1; leaves <= 256; ++leaves) {
        for (shape s : shapes) {
            SCOPED_TRACE("leaves " + std::to_string(leaves) + ", shape " +
                         std::to_string(static_cast<int>(s)));
            tree_maker maker;
            tree_ptr tree(maker.make(leaves, s));
            const bytes out = written(tree.get());
            ASSERT_EQ(out.size(), static_cast<size_t>((18 * leaves - 9 + 7) / 8));
            ASSERT_EQ(out, expected_bytes(tree.get()));

            FILE* f = file_with(cat(out, behind));
            tree_node* read = node_null();
            ASSERT_EQ(read_tree(bits, f, read), RC_OK);
            tree_ptr back(read);
            ASSERT_TRUE(same_tree(tree.get(), back.get()));
            ASSERT_EQ(std::ftell(f), static_cast<long>(out.size()));
            ASSERT_EQ(std::fgetc(f), 'D');
            close_files();
        }
    }
}

TEST_F(TreeIo, TreeSizeEstimate)
{
    const struct {
        int leaves;
        int estimate;
    } cases[] = {{0, 1}, {1, 2}, {2, 3}, {3, 4}, {4, 5}, {5, 7}, {256, 320}};
    for (const auto& c : cases)
        EXPECT_EQ(tree_size_estimate(c.leaves), c.estimate) << c.leaves << " leaves";
}

TEST_F(TreeIo, AnalyseAndWriteHeaderWritesHeaderThenTree)
{
    struct {
        const char* what;
        int style;
        std::string input;
        uint32_t size;  // header.size, the bytes to count
        uint32_t tree_size;
        bool tree_is_null;
        bytes tree;     // empty: 575 bytes of a MAX_SIZE tree
    } const cases[] = {
        {"three 61, one 62", AUTO_SIZE, "aaab", 4, 3, false, {0x00, 0xD8, 0xAC, 0x20}},
        {"counting stops after size", AUTO_SIZE, "aaabbbbbbbbb", 4, 3, false,
         {0x00, 0xD8, 0xAC, 0x20}},
        {"one byte value", SAVED_SIZE, "zzzz", 4, 2, false, {0xBD, 0x00}},
        {"empty input", SAVED_SIZE, "", 0, 1, true, {0x80, 0x00}},
        {"empty input, no tree_size", AUTO_SIZE, "", 0, 1, true, {0x80, 0x00}},
        {"every value a leaf", MAX_SIZE, "aaab", 4, 320, false, {}},
        {"every value a leaf, empty input", MAX_SIZE, "", 0, 320, false, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        FILE* in = file_with(bytes(c.input.begin(), c.input.end()));
        FILE* out = file_with({});
        file_header h = fresh_header();
        h.style = static_cast<int8_t>(c.style);
        h.n = 1;
        h.name[0] = 'x';
        h.size = c.size;
        ASSERT_EQ(analyse_and_write_header(bits, in, out, h), RC_OK);
        tree_ptr tree(h.tree);
        EXPECT_EQ(h.tree_size, c.tree_size);
        EXPECT_EQ(node_is_null(tree.get()) != 0, c.tree_is_null);

        bytes header = header_bytes(c.style, c.size);
        if (c.style == SAVED_SIZE)
            header[header.size() - 4] = static_cast<uint8_t>(c.tree_size);
        const bytes file = contents(out);
        ASSERT_GE(file.size(), header.size());
        EXPECT_EQ(bytes(file.begin(), file.begin() + static_cast<long>(header.size())), header);
        const bytes tree_part(file.begin() + static_cast<long>(header.size()), file.end());
        if (c.tree.empty()) {
            EXPECT_EQ(tree_part.size(), 575u);
            EXPECT_EQ(tree_part, expected_bytes(tree.get()));
        } else {
            EXPECT_EQ(tree_part, c.tree);
        }

        // And back: the same tree, the empty one as a single leaf of 0, and
        // the stream right behind it.
        std::rewind(out);
        file_header back = fresh_header();
        ASSERT_EQ(read_header_and_tree(bits, out, back), RC_OK);
        tree_ptr read(back.tree);
        if (c.tree_is_null) {
            tree_ptr zero(leaf(0));
            EXPECT_TRUE(same_tree(read.get(), zero.get()));
        } else {
            EXPECT_TRUE(same_tree(read.get(), tree.get()));
        }
        EXPECT_EQ(back.size, c.size);
        EXPECT_EQ(std::ftell(out), static_cast<long>(file.size()));
    }
}

// The counts given by the caller, on a stream and in memory.
TEST_F(TreeIo, CountsGivenByTheCallerWriteWhatCountingTheInputWrites)
{
    const std::string inputs[] = {"", "aaab", "abracadabra", std::string(5000, 'q') + "xyz"};
    for (const std::string& input : inputs) {
        for (int style : {MAX_SIZE, SAVED_SIZE, AUTO_SIZE}) {
            SCOPED_TRACE(input.substr(0, 12) + ", style " + std::to_string(style));
            file_header counted = fresh_header();
            counted.style = static_cast<int8_t>(style);
            counted.n = 1;
            counted.name[0] = 'x';
            counted.size = static_cast<uint32_t>(input.size());
            file_header given = counted;

            FILE* in = file_with(bytes(input.begin(), input.end()));
            FILE* out = file_with({});
            ASSERT_EQ(analyse_and_write_header(bits, in, out, counted), RC_OK);
            tree_ptr counted_tree(counted.tree);

            byte_counts counts{};
            for (unsigned char c : input)
                ++counts[c];
            FILE* direct = file_with({});
            ASSERT_EQ(write_header_and_tree(bits, direct, given, counts), RC_OK);
            tree_ptr given_tree(given.tree);

            EXPECT_EQ(contents(direct), contents(out));
            EXPECT_EQ(given.tree_size, counted.tree_size);
            EXPECT_TRUE(same_tree(given_tree.get(), counted_tree.get()));

            // And in memory, the front of the file at once.
            file_header in_memory = counted;
            uint8_t front[MAX_FRONT_LEN];
            size_t len = 0;
            ASSERT_EQ(write_front(in_memory, counts, front, sizeof front, len), RC_OK);
            tree_ptr memory_tree(in_memory.tree);
            EXPECT_EQ(bytes(front, front + len), contents(out));
            EXPECT_EQ(in_memory.tree_size, counted.tree_size);
        }
    }
}

TEST_F(TreeIo, ReadHeaderAndTreeStopsRightBehindTheTree)
{
    // The data section that follows must not be swallowed by the read-ahead
    // of the tree's pass, nor may a byte of the tree be left behind.
    tree_maker maker;
    tree_ptr tree(maker.make(5, shape::balanced));
    const bytes tree_bytes = expected_bytes(tree.get());
    bytes data(3000);
    for (size_t i = 0; i < data.size(); ++i)
        data[i] = static_cast<uint8_t>(i);
    for (int style : {MAX_SIZE, SAVED_SIZE, AUTO_SIZE}) {
        SCOPED_TRACE(style);
        const bytes header = header_bytes(style, 3000, "report.txt");
        FILE* f = file_with(cat(cat(header, tree_bytes), data));
        file_header h = fresh_header();
        ASSERT_EQ(read_header_and_tree(bits, f, h), RC_OK);
        tree_ptr read(h.tree);
        EXPECT_TRUE(same_tree(read.get(), tree.get()));
        EXPECT_EQ(std::ftell(f), static_cast<long>(header.size() + tree_bytes.size()));
        EXPECT_EQ(std::fgetc(f), 0);
        EXPECT_EQ(std::fgetc(f), 1);
    }
}

TEST_F(TreeIo, DamagedTreesAreRefusedWithNothingHandedOn)
{
    const bytes header = header_bytes(AUTO_SIZE, 4);
    tree_maker maker;
    tree_ptr five(maker.make(5, shape::zigzag));
    const bytes five_bytes = expected_bytes(five.get());
    ASSERT_EQ(five_bytes.size(), 11u);

    // A tree of 257 leaves (513 nodes) and only 9 levels: more nodes than any
    // code tree has, though not deep.
    tree_maker wide_maker;
    tree_ptr wide(wide_maker.make(257, shape::balanced));

    struct {
        const char* what;
        bytes tree;
    } cases[] = {
        {"ends right behind the header", {}},
        {"ends inside the first node", {0x00}},
        {"a million 0 bits: an endless chain of inner nodes", bytes(125000, 0x00)},
        {"more than 511 nodes", expected_bytes(wide.get())},
    };
    std::vector<std::pair<std::string, bytes>> all;
    for (auto& c : cases)
        all.emplace_back(c.what, c.tree);
    // Every cut of the 5-leaf tree that ends before its last node's value
    // bits have begun.
    for (size_t keep = 1; keep + 2 <= five_bytes.size(); ++keep)
        all.emplace_back("5-leaf tree cut to " + std::to_string(keep) + " bytes",
                         bytes(five_bytes.begin(), five_bytes.begin() + static_cast<long>(keep)));

    for (const auto& [what, tree] : all) {
        SCOPED_TRACE(what);
        FILE* f = file_with(cat(header, tree));
        file_header h = fresh_header();
        h.tree = leaf(7);  // must be replaced by the empty tree
        tree_node* before = h.tree;
        EXPECT_EQ(read_header_and_tree(bits, f, h), RC_BAD_FORMAT);
        EXPECT_TRUE(node_is_null(h.tree));
        tree_free(before);

        // The failed read leaves the bit stream free for the next transfer.
        FILE* g = file_with({0xA0, 0x80});
        tree_node* t = node_null();
        EXPECT_EQ(read_tree(bits, g, t), RC_OK);
        tree_free(t);
    }
}

TEST_F(TreeIo, DeepestAndLargestValidTreesAreRead)
{
    // 256 leaves in a chain: 255 levels below the root, 511 nodes, both at
    // the reader's bounds.
    for (shape s : {shape::left_chain, shape::right_chain, shape::zigzag}) {
        tree_maker maker;
        tree_ptr tree(maker.make(256, s));
        FILE* f = file_with(cat(header_bytes(MAX_SIZE, 0), expected_bytes(tree.get())));
        file_header h = fresh_header();
        ASSERT_EQ(read_header_and_tree(bits, f, h), RC_OK);
        tree_ptr read(h.tree);
        EXPECT_TRUE(same_tree(read.get(), tree.get()));
    }
}

TEST_F(TreeIo, FileEndingInsideTheLastValueBitsIsRefused)
{
    // 00 D8 AC 20 without its last byte: the last leaf keeps 5 of its value
    // bits, and bio_get_byte reports a value above 255. A leaf whose value is
    // not all there is no leaf; for a one-leaf tree (A0 80 cut to A0) nothing
    // later would notice, since it needs no data bits.
    struct {
        const char* what;
        bytes tree;
    } const cases[] = {
        {"the last of two leaves", {0x00, 0xD8, 0xAC}},
        {"a single leaf", {0xA0}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        FILE* f = file_with(cat(header_bytes(AUTO_SIZE, 4), c.tree));
        file_header h = fresh_header();
        EXPECT_EQ(read_header_and_tree(bits, f, h), RC_BAD_FORMAT);
        EXPECT_TRUE(node_is_null(h.tree));
    }
}

TEST_F(TreeIo, TransfersNeedTheBitStreamFree)
{
    FILE* busy = file_with({});
    ASSERT_EQ(bits.bio_set_mode(busy, BIO_WRITE), RC_OK);

    FILE* f = file_with({0xA0, 0x80});
    tree_node* sentinel = leaf(1);
    tree_node* t = sentinel;
    EXPECT_EQ(read_tree(bits, f, t), RC_FAILED);
    EXPECT_EQ(t, sentinel) << "the tree is not touched when the pass cannot open";
    EXPECT_EQ(std::ftell(f), 0);
    EXPECT_EQ(write_tree(bits, f, sentinel), RC_FAILED);
    tree_free(sentinel);

    ASSERT_EQ(bits.bio_set_mode(busy, BIO_WRITE_END), RC_OK);
    EXPECT_TRUE(contents(busy).empty());
}

TEST_F(TreeIo, HeaderFailuresComeBeforeTheTree)
{
    struct {
        const char* what;
        bytes file;
        int rc;
    } const cases[] = {
        {"no magic", {'K', 'e', 'x', 3, 1, 'x', 0, 0, 0, 0, 0xA0, 0x80}, RC_BAD_FORMAT},
        {"ends inside size", {'K', 'e', 'l', 3, 1, 'x', 0, 0}, RC_IO_ERROR},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        FILE* f = file_with(c.file);
        file_header h = fresh_header();
        EXPECT_EQ(read_header_and_tree(bits, f, h), c.rc);
        EXPECT_TRUE(node_is_null(h.tree));
    }
}

// An output that refuses bytes. Unbuffered, the header's own writes meet
// the refusal and no tree is written; buffered, everything waits in the
// stream until the tree's pass ends and flushes it, and the failure shows
// there. The pass then stays open until the flush can succeed.
struct refusing_output {
    bool refuse = true;
    std::string taken;

    static ssize_t write(void* cookie, const char* buf, size_t size)
    {
        auto* self = static_cast<refusing_output*>(cookie);
        if (self->refuse) {
            errno = ENOSPC;
            return 0;
        }
        self->taken.append(buf, size);
        return static_cast<ssize_t>(size);
    }
};

TEST_F(TreeIo, OutputFailuresWhileWritingHeaderAndTree)
{
#ifdef KELB_NO_COOKIE_STREAMS
    GTEST_SKIP() << KELB_NO_COOKIE_STREAMS;
#else
    const struct {
        const char* what;
        bool buffered;
        int rc;
    } cases[] = {
        {"the header cannot be written", false, RC_IO_ERROR},
        {"the tree's pass cannot be flushed", true, RC_FAILED},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        refusing_output sink;
        cookie_io_functions_t io{nullptr, refusing_output::write, nullptr, nullptr};
        FILE* out = fopencookie(&sink, "w", io);
        ASSERT_NE(out, nullptr);
        if (!c.buffered)
            std::setvbuf(out, nullptr, _IONBF, 0);
        FILE* in = file_with({'a', 'a', 'a', 'b'});
        file_header h = fresh_header();
        h.style = AUTO_SIZE;
        h.n = 1;
        h.name[0] = 'x';
        h.size = 4;
        EXPECT_EQ(analyse_and_write_header(bits, in, out, h), c.rc);
        tree_ptr tree(h.tree);
        EXPECT_FALSE(node_is_null(tree.get())) << "the built tree is handed over";
        EXPECT_EQ(sink.taken, "");

        // Only a pass that failed to end is still open.
        sink.refuse = false;
        EXPECT_EQ(bits.bio_set_mode(out, BIO_WRITE_END), c.buffered ? RC_OK : RC_FAILED);
        std::fclose(out);
    }
#endif
}

// The memory forms of header and tree read what the stream forms read:
// the same result for every file, cut or damaged ones included, the same
// header and tree, and the data's start where the stream is left; a failure
// is a cut exactly when more bytes of the file could have mended it.
TEST_F(TreeIo, MemoryFormsReadWhatTheStreamFormsRead)
{
    struct sample {
        std::string what;
        bytes file;
        bool prefixes; // every prefix of it too
    };
    std::vector<sample> samples;
    const shape shapes[] = {shape::left_chain, shape::balanced, shape::zigzag};
    for (int leaves : {1, 2, 5, 256}) {
        for (shape s : shapes) {
            for (int style : {1, 2, 3, 0, 4}) {
                tree_maker maker;
                tree_ptr tree(maker.make(leaves, s));
                samples.push_back({std::to_string(leaves) + " leaves, style " + std::to_string(style),
                                   cat(cat(header_bytes(style, 77, "name.txt"), expected_bytes(tree.get())),
                                       {'D', 'A'}),
                                   leaves <= 5});
            }
        }
    }
    tree_maker wide_maker;
    tree_ptr wide(wide_maker.make(257, shape::balanced));
    const bytes header = header_bytes(AUTO_SIZE, 4);
    samples.push_back({"more than 511 nodes", cat(header, expected_bytes(wide.get())), false});
    samples.push_back({"an endless chain of inner nodes", cat(header, bytes(2000, 0x00)), false});
    samples.push_back({"a value cut short", cat(header, {0x00, 0xD8, 0xAC}), false});
    samples.push_back({"no magic", {'K', 'e', 'x', 3, 1, 'x', 0, 0, 0, 0, 0xA0, 0x80}, false});
    samples.push_back({"a name of 0 bytes", {'K', 'e', 'l', 3, 0, 0, 0, 0, 0, 0xA0, 0x80}, false});
    bytes long_name = {'K', 'e', 'l', 3, MAX_FNAME_LEN + 1};
    long_name.resize(100, 'n');
    samples.push_back({"a name of 67 bytes", long_name, false});

    struct case_file {
        std::string what;
        bytes file;
        bool prefix;
    };
    std::vector<case_file> files;
    for (const auto& sm : samples) {
        files.push_back({sm.what, sm.file, false});
        for (size_t keep = 0; sm.prefixes && keep < sm.file.size(); ++keep)
            files.push_back({sm.what + ", cut to " + std::to_string(keep),
                             bytes(sm.file.begin(), sm.file.begin() + static_cast<long>(keep)), true});
    }
    for (const auto& [what, file, prefix] : files) {
        SCOPED_TRACE(what);
        FILE* f = file_with(file);
        file_header want = fresh_header();
        const int want_rc = read_header_and_tree(bits, f, want);
        tree_ptr want_tree(want.tree);

        file_header got = fresh_header();
        size_t front_len = 0;
        bool cut = false;
        const int got_rc = read_front(file.data(), file.size(), got, front_len, &cut);
        tree_ptr got_tree(got.tree);
        ASSERT_EQ(got_rc, want_rc);
        if (want_rc == RC_OK) {
            EXPECT_EQ(got.style, want.style);
            EXPECT_EQ(std::string(got.name, got.n), std::string(want.name, want.n));
            EXPECT_EQ(got.size, want.size);
            EXPECT_TRUE(same_tree(got_tree.get(), want_tree.get()));
            EXPECT_EQ(static_cast<long>(front_len), std::ftell(f));
        } else {
            EXPECT_TRUE(node_is_null(got.tree));
            // Longer files of the same start: a cut one that a longer
            // prefix of its sample reads, a damaged one that no more bytes
            // mend.
            bytes longer = file;
            longer.resize(file.size() + 1000, 0x80);
            file_header again = fresh_header();
            size_t again_len = 0;
            const int again_rc = read_front(longer.data(), longer.size(), again, again_len);
            tree_free(again.tree);
            if (prefix) {
                EXPECT_TRUE(cut) << "a file of a valid start that ends early is cut";
            }
            if (!cut) {
                EXPECT_EQ(again_rc, got_rc) << "a failure that is no cut stays";
            }
        }
        close_files();
    }
}

// The memory form of the tree writer writes the stream form's bytes.
TEST_F(TreeIo, MemoryFormOfTheTreeWriterWritesWhatTheStreamFormWrites)
{
    for (int leaves = 1; leaves <= 256; leaves += 51) {
        tree_maker maker;
        tree_ptr tree(maker.make(leaves, shape::zigzag));
        uint8_t buf[MAX_TREE_LEN];
        size_t len = 0;
        ASSERT_EQ(write_tree_to(tree.get(), buf, sizeof buf, len), RC_OK);
        EXPECT_EQ(bytes(buf, buf + len), written(tree.get()));
        EXPECT_EQ(write_tree_to(tree.get(), buf, len - 1, len), RC_FAILED) << "a buffer too small";
    }
    // Larger than any file holds: refused, not written past the buffer.
    uint8_t buf[MAX_TREE_LEN];
    size_t len = 0;
    EXPECT_EQ(write_tree_to(wide_tree().get(), buf, sizeof buf, len), RC_FAILED);
    EXPECT_EQ(len, 0u);
}

} // namespace
