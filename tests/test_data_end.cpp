// The end of the data section: the bits that fill its last byte up must be
// 0, and bytes behind it are left unread with a remark in the record. The
// same through every way in (the C interface's buffer and file jobs, the
// streaming expander, the program), and a sweep of single-bit flips over a
// real text.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kelb/kelb.h"
#include "cause.h"
#include "file_snapshot.h"
#include "flip_sweep.h"
#include "c_contexts.h"
#include "test_support.h"

namespace {

using namespace kelb::test;

// "aab" under the name a.txt: 23 bytes, the data byte C0 last (the codes 1,
// 1, 0 and five 0 bits); "aaaa" has a one-leaf tree and the data byte 00.
std::string packed(const std::string& text)
{
    return kelb::test::packed(text, "a.txt", KELB_STYLE_DEFAULT);
}

std::string with_last(std::string file, unsigned char last)
{
    file.back() = static_cast<char>(last);
    return file;
}

struct result {
    int code;
    std::string bytes;
    std::string file;   // of the record
    std::string reason; // of the record
};

result buffer_job(const std::string& kel)
{
    kelb_expander* e = kelb_expander_create(1);
    void* out = nullptr;
    size_t len = 0;
    const int code = kelb_expand_alloc(e, kel.data(), kel.size(), &out, &len);
    const kelb_error* why = kelb_expander_last_error(e);
    result r{code, std::string(static_cast<const char*>(out), len), why->file, why->reason};
    EXPECT_EQ(why->code, code);
    EXPECT_EQ(why->system_error, 0);
    kelb_free(out);
    kelb_expander_free(e);
    return r;
}

// Fed piece bytes at a time, then finished.
result streamed(const std::string& kel, size_t piece)
{
    kelb_dstream* s = kelb_dstream_create();
    result r{KELB_MORE, "", "", ""};
    char out[256];
    size_t at = 0;
    while (r.code == KELB_MORE || (r.code == KELB_OK && at < kel.size())) {
        const size_t n = std::min(piece, kel.size() - at);
        size_t used = 0;
        size_t made = 0;
        r.code = n > 0 ? kelb_dstream_feed(s, kel.data() + at, n, &used, out, sizeof out, &made)
                       : kelb_dstream_finish(s, out, sizeof out, &made);
        r.bytes.append(out, made);
        at += used;
        if (n == 0 && r.code != KELB_MORE)
            break;
    }
    const kelb_error* why = kelb_dstream_last_error(s);
    EXPECT_EQ(why->code, r.code);
    r.file = why->file;
    r.reason = why->reason;
    kelb_dstream_free(s);
    return r;
}

// a.kel restored.
result file_job()
{
    kelb_expander* e = kelb_expander_create(1);
    const int code = kelb_expand_file(e, "a.kel", nullptr);
    const kelb_error* why = kelb_expander_last_error(e);
    result r{code, read_file("a.txt"), why->file, why->reason};
    EXPECT_EQ(why->code, code);
    kelb_expander_free(e);
    return r;
}

TEST(DataEnd, FillBitsOtherThan0AreRefusedAndBytesBehindTheDataAreLeftWithARemark)
{
    temp_cwd cwd;
    const std::string kel = packed("aab");
    ASSERT_EQ(kel.size(), 23u);
    ASSERT_EQ(static_cast<unsigned char>(kel.back()), 0xC0);
    const std::string fill = kelb::DAMAGED_FILL_REASON;
    const std::string three_after = "3 bytes after the end of the data were ignored";
    const std::string leaf = packed("aaaa");
    ASSERT_EQ(leaf.back(), '\0');

    struct example {
        const char* what;
        std::string kel;
        int code;
        std::string reason;   // of the record
        std::string restored; // the bytes decoded, also when then refused
    };
    const std::vector<example> examples = {
        {"the file as written", kel, KELB_OK, "", "aab"},
        {"a 1 in the last fill bit", with_last(kel, 0xC1), KELB_BAD_FORMAT, fill, "aab"},
        {"fill bits that would decode", with_last(kel, 0xDF), KELB_BAD_FORMAT, fill, "aab"},
        {"three bytes behind the data", kel + std::string("\0\0\n", 3), KELB_OK, three_after, "aab"},
        {"one byte behind", kel + "x", KELB_OK, "1 byte after the end of the data was ignored", "aab"},
        // A one-leaf tree's bytes follow from the tree: its data section is
        // not read, so neither its bits nor what follows count.
        {"a one-leaf tree's data byte", with_last(leaf, 0xFF), KELB_OK, "", "aaaa"},
        {"a one-leaf tree, bytes behind", leaf + "xyz", KELB_OK, "", "aaaa"},
    };
    for (const example& ex : examples) {
        SCOPED_TRACE(ex.what);
        const std::string& restored = ex.restored;
        const std::string want = ex.code == KELB_OK ? restored : "";

        const result memory = buffer_job(ex.kel);
        EXPECT_EQ(memory.code, ex.code);
        EXPECT_EQ(memory.bytes, want);
        EXPECT_EQ(memory.file, "");
        EXPECT_EQ(memory.reason, ex.reason);

        for (size_t piece : {size_t{1}, size_t{7}, ex.kel.size()}) {
            SCOPED_TRACE("fed " + std::to_string(piece) + " bytes at a time");
            const result stream = streamed(ex.kel, piece);
            EXPECT_EQ(stream.code, ex.code);
            // The stream hands bytes out as they come: a refusal comes after
            // them.
            EXPECT_EQ(stream.bytes, restored);
            EXPECT_EQ(stream.reason, ex.reason);
        }

        write_file("a.kel", ex.kel);
        const auto before = snapshot(".");
        const result file = file_job();
        EXPECT_EQ(file.code, ex.code);
        EXPECT_EQ(file.bytes, want);
        EXPECT_EQ(file.file, ex.reason.empty() ? "" : "a.kel");
        EXPECT_EQ(file.reason, ex.reason);
        if (ex.code != KELB_OK) {
            EXPECT_EQ(snapshot("."), before) << "a refusal writes nothing";
        }
        std::remove("a.txt");

        // The program: the status and its lines on standard output, as for
        // any damaged file or any restore; with an earlier a.txt, no backup
        // for a refusal.
        write_file("a.txt", "the file before");
        const auto kept = snapshot(".");
        const run_result r = run_kelb(".", {"-e", "a.kel"});
        EXPECT_EQ(r.status, ex.code);
        EXPECT_EQ(r.err, "");
        if (ex.code == KELB_OK) {
            EXPECT_EQ(r.out, "\na backup file is in a.bak\na.kel successfully decompressed into a.txt");
            EXPECT_EQ(read_file("a.txt"), restored);
        } else {
            EXPECT_EQ(r.out, " kelbrix: invalid file-format\n");
            EXPECT_EQ(snapshot("."), kept);
        }
        std::remove("a.txt");
        std::remove("a.bak");

        // On a terminal the reason or the remark follows; after the success
        // line, which ends without a newline, on a line of its own when
        // standard output is that terminal too.
        const std::string note = ex.reason.empty() ? "" : "kelb: a.kel: " + ex.reason + "\n";
        run_result t;
        if (run_kelb_on_terminal(".", {"-e", "a.kel"}, t)) {
            EXPECT_EQ(t.status, ex.code);
            EXPECT_EQ(t.err, note);
            std::remove("a.txt");
            terminal_options both;
            both.stdout_too = true;
            ASSERT_TRUE(run_kelb_on_terminal(".", {"-e", "a.kel"}, t, both));
            EXPECT_EQ(t.out, "");
            if (ex.code == KELB_OK) {
                EXPECT_EQ(t.err, "\na.kel successfully decompressed into a.txt" + (note.empty() ? "" : "\n" + note));
            } else {
                EXPECT_EQ(t.err, " kelbrix: invalid file-format\n" + note);
            }
            std::remove("a.txt");
        }
        std::remove("a.kel");
    }
}

// A sample of every single-bit flip in the data section of a real text:
// every refusal leaves nothing behind, every restore has 0 fill bits, and
// the fill check finds damage that nothing else would. (slow_flip_sweep
// flips every bit.)
TEST(DataEnd, ASweepOfBitFlipsRefusesWhatTheFormatCanTellAndLeavesNothingBehind)
{
    const std::string text = sample_text();
    if (text.empty())
        GTEST_SKIP() << "the sample text " << KELB_SAMPLE_TEXT << " cannot be read here";
    temp_cwd cwd;
    const flip_counts counts = flip_sweep(text, 61);
    print_counts(counts);
    EXPECT_GT(counts.flips, 1000u);
    EXPECT_GT(counts.refused_for_fill, 0u);
    EXPECT_LT(counts.refused, counts.flips);
}

} // namespace
