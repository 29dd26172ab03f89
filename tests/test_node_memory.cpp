// Running out of memory for tree nodes: at whichever node it happens, the
// tree build and the tree reader give up their partial tree and report
// RC_NO_NODE_MEMORY, the jobs hand it on, the public functions report
// NO_MEMORY, and the command ends with its insufficient-memory message and
// status 5.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "bintree.h"
#include "bufferio.h"
#include "code_tree.h"
#include "code_trees.h"
#include "header.h"
#include "kelb/kelb.h"
#include "buffers.h"
#include "result.h"
#include "test_support.h"
#include "tree_io.h"
#include "api/compress_job.h"
#include "api/expand_job.h"
#include "api/jobs.h"
#include "level1/compress.h"
#include "level1/expand.h"

namespace kelb {
namespace {

namespace fs = std::filesystem;
using test::leaf;
using test::read_all;
using test::file_with;

// Nodes that may still be allocated while a failing_nodes is alive.
std::atomic<long> nodes_left{0};

bool take_node()
{
    return nodes_left.fetch_sub(1) > 0;
}

// Lets the next allowed node allocations succeed and refuses every later
// one, for its lifetime.
class failing_nodes {
public:
    explicit failing_nodes(long allowed)
    {
        nodes_left = allowed;
        previous_ = set_node_alloc_hook(take_node);
    }
    ~failing_nodes() { set_node_alloc_hook(previous_); }
    failing_nodes(const failing_nodes&) = delete;
    failing_nodes& operator=(const failing_nodes&) = delete;

    // Allocations made so far.
    long used(long allowed) const { return allowed - nodes_left.load(); }

private:
    node_alloc_hook previous_;
};

constexpr long PLENTY = 1L << 30;

byte_counts counts_of(const std::string& s)
{
    byte_counts c{};
    for (unsigned char b : s)
        ++c[b];
    return c;
}

std::string text()
{
    std::string t;
    for (int i = 0; i < 3000; ++i)
        t.push_back(static_cast<char>("etaoin shrdlu"[(i * 7 + i / 13) % 13]));
    return t;
}

// The serialised tree of counts under style, as the compressor writes it.
std::string tree_bytes(const byte_counts& counts, int style)
{
    int rc = 0, leaves = 0;
    tree_ptr tree(build_code_tree(counts, style, rc, leaves));
    EXPECT_EQ(rc, RC_OK);
    FILE* f = std::tmpfile();
    bit_stream bits;
    EXPECT_EQ(write_tree(bits, f, tree.get()), RC_OK);
    std::string out = read_all(f);
    std::fclose(f);
    return out;
}

TEST(NodeMemory, TreeBuildFailsAtEveryNodeWithItsOwnCode)
{
    const byte_counts counts = counts_of(text());
    for (int style : {MAX_SIZE, SAVED_SIZE}) {
        SCOPED_TRACE("style " + std::to_string(style));
        long needed = 0;
        {
            failing_nodes count(PLENTY);
            int rc = -1, leaves = 0;
            tree_ptr tree(build_code_tree(counts, style, rc, leaves));
            ASSERT_EQ(rc, RC_OK);
            needed = count.used(PLENTY);
        }
        ASSERT_EQ(needed, style == MAX_SIZE ? 511 : 2 * 13 - 1);
        for (long allowed = 0; allowed < needed; ++allowed) {
            failing_nodes fail(allowed);
            int rc = -1, leaves = 0;
            tree_node* tree = build_code_tree(counts, style, rc, leaves);
            ASSERT_EQ(rc, RC_NO_NODE_MEMORY) << "node " << allowed;
            ASSERT_EQ(tree, nullptr) << "node " << allowed;
        }
    }
}

TEST(NodeMemory, TreeReadFailsAtEveryNodeAndFreesTheBitStream)
{
    const std::string bytes = tree_bytes(counts_of(text()), MAX_SIZE);
    for (long allowed = 0; allowed < 511; ++allowed) {
        FILE* f = file_with(bytes);
        bit_stream bits;
        tree_node* tree = leaf(9); // replaced by the empty tree
        tree_node* given = tree;
        int rc;
        {
            failing_nodes fail(allowed);
            rc = read_tree(bits, f, tree);
        }
        tree_free(given);
        ASSERT_EQ(rc, RC_NO_NODE_MEMORY) << "node " << allowed;
        ASSERT_EQ(tree, nullptr) << "node " << allowed;
        // The pass was ended: the same bit stream reads the tree again.
        std::rewind(f);
        ASSERT_EQ(read_tree(bits, f, tree), RC_OK);
        tree_free(tree);
        std::fclose(f);
    }
}

TEST(NodeMemory, HeaderAndTreeStepsHandTheCodeOn)
{
    const std::string input = text();
    FILE* in = file_with(input);
    FILE* out = std::tmpfile();
    file_header h{};
    h.style = SAVED_SIZE;
    h.n = 1;
    h.name[0] = 'x';
    h.size = static_cast<uint32_t>(input.size());
    bit_stream bits;
    {
        failing_nodes fail(5);
        EXPECT_EQ(analyse_and_write_header(bits, in, out, h), RC_NO_NODE_MEMORY);
    }
    EXPECT_EQ(h.tree, nullptr);
    std::rewind(in);
    ASSERT_EQ(analyse_and_write_header(bits, in, out, h), RC_OK);
    tree_free(h.tree);

    std::rewind(out);
    file_header back{};
    {
        failing_nodes fail(5);
        EXPECT_EQ(read_header_and_tree(bits, out, back), RC_NO_NODE_MEMORY);
    }
    EXPECT_EQ(back.tree, nullptr);
    std::fclose(in);
    std::fclose(out);
}

// The file jobs and the public functions work on names relative to the
// working directory; each test runs inside a fresh one.
class NodeMemoryFiles : public ::testing::Test {
protected:
    void SetUp() override
    {
        old_cwd_ = fs::current_path();
        fs::current_path(dir_.path());
        test::write_file("in.txt", text());
    }
    void TearDown() override { fs::current_path(old_cwd_); }

private:
    test::temp_dir dir_;
    fs::path old_cwd_;
};

TEST_F(NodeMemoryFiles, JobsReturnTheCodeAndThePublicFunctionsNoMemory)
{
    const std::string input = text();
    std::vector<unsigned char> packed;
    ASSERT_EQ(test::compress_buffer(input.data(), input.size(), "in.txt", packed), RC_OK);
    job_context ctx;
    job_report made;
    ASSERT_EQ(compress_quiet(ctx, "in.txt", "good.kel", 0, made), RC_OK);

    for (long allowed : {0L, 12L, 24L}) {
        SCOPED_TRACE("node " + std::to_string(allowed));
        failing_nodes fail(allowed);
        job_report cinfo;
        EXPECT_EQ(compress_quiet(ctx, "in.txt", "out.kel", 0, cinfo), RC_NO_NODE_MEMORY);
        std::vector<unsigned char> out{1};
        EXPECT_EQ(test::compress_buffer(input.data(), input.size(), "in.txt", out), RC_NO_MEMORY);
        EXPECT_TRUE(out.empty());

        job_report einfo;
        EXPECT_EQ(expand_quiet(ctx, "good.kel", einfo), RC_NO_NODE_MEMORY);
        EXPECT_TRUE(einfo.backup_name.empty()) << "the tree is read before any backup";
        out.assign(1, 1);
        EXPECT_EQ(test::expand_buffer(packed.data(), packed.size(), out), RC_NO_MEMORY);
        EXPECT_TRUE(out.empty());

        // The C interface says which memory it was, for the command's message.
        kelb_compressor* c = kelb_compressor_create(1);
        kelb_expander* e = kelb_expander_create(1);
        kelb_file_info report;
        EXPECT_EQ(kelb_compress_file(c, "in.txt", "out.kel", 0, &report), KELB_NO_MEMORY);
        EXPECT_EQ(report.node_memory, 1);
        EXPECT_EQ(kelb_expand_file(e, "good.kel", &report), KELB_NO_MEMORY);
        EXPECT_EQ(report.node_memory, 1);
        EXPECT_STREQ(report.backup_name, "");
        void* mem = nullptr;
        size_t len = 0;
        EXPECT_EQ(kelb_compress_alloc(c, input.data(), input.size(), "in.txt", 0, &mem, &len),
                  KELB_NO_MEMORY);
        EXPECT_EQ(kelb_expand_alloc(e, packed.data(), packed.size(), &mem, &len), KELB_NO_MEMORY);
        EXPECT_EQ(mem, nullptr);
        kelb_compressor_free(c);
        kelb_expander_free(e);
    }
    EXPECT_EQ(test::read_file("in.txt"), input) << "nothing was restored over the input";

    // Without the hook everything works again.
    std::vector<unsigned char> restored;
    EXPECT_EQ(test::expand_buffer(packed.data(), packed.size(), restored), RC_OK);
    EXPECT_EQ(std::string(restored.begin(), restored.end()), input);
}

// The command ends as it always has when a node cannot be had: the message
// on standard error, nothing else there, and status 5.
TEST_F(NodeMemoryFiles, CommandsEndWithTheMessageAndStatus5)
{
    // The child is forked at the statement, so the hook it sets and the
    // files it leaves stay there; the test's folder is removed as usual.
    job_context ctx;
    job_report made;
    ASSERT_EQ(compress_quiet(ctx, "in.txt", "packed.kel", 0, made), RC_OK);
    for (long allowed : {0L, 7L}) {
        SCOPED_TRACE("node " + std::to_string(allowed));
        EXPECT_EXIT(
            {
                failing_nodes fail(allowed);
                cli::reason_note note;
                cli::compress_file("in.txt", "", 0, note);
                std::exit(0);
            },
            testing::ExitedWithCode(5), "^\nkelb - error: insufficient memory\\.\n$");
        EXPECT_EXIT(
            {
                failing_nodes fail(allowed);
                cli::reason_note note;
                cli::expand_file("packed.kel", note);
                std::exit(0);
            },
            testing::ExitedWithCode(5), "^\nkelb - error: insufficient memory\\.\n$");
    }
}

} // namespace
} // namespace kelb
