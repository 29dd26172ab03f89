// The C interface at its edges: arguments it refuses, caller buffers of
// every size below the one needed, the expansion limit, the version, and
// that its bytes are the command's.
#include <gtest/gtest.h>

#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <random>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

#if !defined(_WIN32)
#include <sys/mount.h>
#include <unistd.h>
#endif

#include "kelb/kelb.h"
#include "kelb/kelb.hpp"
#include "c_contexts.h"
#include "dos_names.h"
#include "file_snapshot.h"
#include "test_support.h"

namespace fs = std::filesystem;

namespace {

using kelb::test::read_file;
using kelb::test::run_kelb;
using kelb::test::temp_cwd;
using kelb::test::temp_dir;
using kelb::test::write_file;

// Makes repeatable test data: the same seed gives the same string on every run with a given
// standard library. The values run from 0 to alphabet - 1, so 7 gives few distinct symbols, and
// 256 covers every byte value, zero included. Such strings must be handled with their length, not
// as C strings. The alphabet must be at least 1, or the distribution's range would be reversed.
std::string random_bytes(size_t len, unsigned seed, int alphabet)
{
    std::mt19937 gen(seed);
    std::uniform_int_distribution<int> pick(0, alphabet - 1);
    std::string s(len, '\0');
    for (auto& c : s)
        c = static_cast<char>(pick(gen));
    return s;
}

// Holds one single-threaded context for the length of a test. Freeing in the destructor matters
// because a failed ASSERT returns from the test at once, past any free call written at its end.
struct compressor_ptr {
    kelb_compressor* c = kelb_compressor_create(1);
    ~compressor_ptr() { kelb_compressor_free(c); }
};

// The expanding counterpart of compressor_ptr, with the same reason for freeing in the destructor.
// The limit, stored name and last error read back in the tests live in this context and carry over
// between calls.
struct expander_ptr {
    kelb_expander* e = kelb_expander_create(1);
    ~expander_ptr() { kelb_expander_free(e); }
};

using kelb::test::packed;

TEST(CApiVersion, MacrosFunctionAndProjectAgree)
{
    // Three sources have to agree: the header's macros, the text the library returns, and the
    // version the build defines. Raising one of them alone fails here.
    std::string macros = std::to_string(KELB_VERSION_MAJOR) + "." + std::to_string(KELB_VERSION_MINOR) +
                         "." + std::to_string(KELB_VERSION_PATCH);
    EXPECT_EQ(macros, kelb_version_string());
    EXPECT_EQ(macros, KELB_PROJECT_VERSION);
    // The braces refuse a narrowing conversion, so a negative version number would not compile
    // instead of turning into a large unsigned value.
    EXPECT_EQ(kelb_version_number(), unsigned{KELB_VERSION_NUMBER});
    // Two decimal digits each for minor and patch: a version 1.2.3 would give 10203.
    EXPECT_EQ(KELB_VERSION_NUMBER, KELB_VERSION_MAJOR * 10000 + KELB_VERSION_MINOR * 100 + KELB_VERSION_PATCH);
}

TEST(CApiResults, CodesAndTextsAreTheCommandLines)
{
    // The first eight rows must stay in the order of their codes, because the second loop below
    // uses the row index as the expected code. KELB_MORE is negative and so comes after them,
    // followed by codes that have no text of their own.
    const std::pair<int, const char*> table[] = {
        {KELB_OK, "no error"},
        {KELB_BAD_ARGS, "invalid arguments"},
        {KELB_BAD_FORMAT, "invalid file-format"},
        {KELB_NO_MEMORY, "memory allocation error"},
        {KELB_IO_ERROR, "file I/O error"},
        {KELB_FAILED, "error encountered"},
        {KELB_EXISTS, "output exists"},
        {KELB_CANCELLED, "cancelled"},
        {KELB_MORE, "more input or room for output is needed"},
        {8, "unknown result"},
        {64, "unknown result"},
        {-2, "unknown result"},
    };
    for (const auto& [code, text] : table)
        EXPECT_STREQ(kelb_result_message(code), text) << code;
    // Pins the numeric values 0 to 7, which callers may have compiled in; renumbering a constant
    // would pass the text check above, as that uses the constants themselves.
    for (int i = 0; i <= 7; ++i)
        EXPECT_EQ(table[i].first, i);
    EXPECT_EQ(KELB_MORE, -1);
}

TEST(CApiContexts, RefuseNegativeThreadCountsAndFreeNull)
{
    // A refused creation has no context to ask for an error, so the null pointer is the whole
    // answer.
    EXPECT_EQ(kelb_compressor_create(-1), nullptr);
    EXPECT_EQ(kelb_expander_create(-1), nullptr);
    // All three release calls accept null, which lets cleanup code run without first checking what
    // was created.
    kelb_compressor_free(nullptr);
    kelb_expander_free(nullptr);
    kelb_free(nullptr);
    // Zero is a valid thread count here, unlike the negative ones above. A new expander starts
    // with the default limit and an empty stored name, not a null one.
    for (int threads : {0, 1, 3}) {
        kelb_compressor* c = kelb_compressor_create(threads);
        kelb_expander* e = kelb_expander_create(threads);
        EXPECT_NE(c, nullptr);
        EXPECT_NE(e, nullptr);
        EXPECT_EQ(kelb_expander_limit(e), KELB_DEFAULT_EXPAND_LIMIT);
        EXPECT_STREQ(kelb_expander_stored_name(e), "");
        kelb_compressor_free(c);
        kelb_expander_free(e);
    }
    // The shift gives 1,073,741,824, the figure the limit messages further down spell out in full.
    EXPECT_EQ(KELB_DEFAULT_EXPAND_LIMIT, 1ull << 30);
}

TEST(CApiArguments, BufferCallsRefuseWhatTheyCannotTake)
{
    compressor_ptr c;
    expander_ptr e;
    const char data[] = "some data";
    // 66 and 67 lie on either side of the longest name accepted: the first must compress, the
    // second must be refused.
    const std::string name66(66, 'n');
    const std::string name67(67, 'n');
    unsigned char out[2048];
    size_t len = 99;
    void* mem = nullptr;

    // One row is one set of arguments, run through both the caller-buffer form and the allocating
    // form, which must answer with the same code.
    struct compress_case {
        const char* what;
        kelb_compressor* ctx;
        const void* in;
        uint64_t in_len; // beyond what a size_t of 32 bits holds in one case
        const char* name;
        int style;
        int code;
    };
    // The 4 GiB row passes a length far beyond the ten bytes of data, so it relies on the size
    // being refused before any input is read. Its code is KELB_IO_ERROR, not KELB_BAD_ARGS, since
    // the arguments are well formed. Null input is refused with a length of 4 but accepted with a
    // length of 0.
    const compress_case cases[] = {
        {"no context", nullptr, data, 4, "a", 0, KELB_BAD_ARGS},
        {"null input", c.c, nullptr, 4, "a", 0, KELB_BAD_ARGS},
        {"null name", c.c, data, 4, nullptr, 0, KELB_BAD_ARGS},
        {"empty name", c.c, data, 4, "", 0, KELB_BAD_ARGS},
        {"name of 67", c.c, data, 4, name67.c_str(), 0, KELB_BAD_ARGS},
        {"style -1", c.c, data, 4, "a", -1, KELB_BAD_ARGS},
        {"style 4", c.c, data, 4, "a", 4, KELB_BAD_ARGS},
        {"4 GiB", c.c, data, uint64_t{1} << 32, "a", 0, KELB_IO_ERROR},
        {"name of 66", c.c, data, 4, name66.c_str(), 0, KELB_OK},
        {"null input of 0 bytes", c.c, nullptr, 0, "a", 3, KELB_OK},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.what);
        // A 32-bit host cannot be handed 4 GiB.
        if (k.in_len > SIZE_MAX)
            continue;
        // The cast loses nothing, because lengths above SIZE_MAX were skipped just before.
        const size_t in_len = static_cast<size_t>(k.in_len);
        // 99 is a marker: finding 0 after a refusal proves that the call wrote the length and did
        // not just leave it alone.
        len = 99;
        EXPECT_EQ(kelb_compress(k.ctx, k.in, in_len, k.name, k.style, out, sizeof out, &len), k.code);
        if (k.code != KELB_OK) {
            EXPECT_EQ(len, 0u);
        }
        // Any non-null address serves as a marker here. A refusal must replace it with null, which
        // the check below confirms; it also matters for kelb_free at the end of the loop, which
        // would otherwise be handed the address of a local variable.
        mem = &len;
        EXPECT_EQ(kelb_compress_alloc(k.ctx, k.in, in_len, k.name, k.style, &mem, &len), k.code);
        if (k.code != KELB_OK) {
            EXPECT_EQ(mem, nullptr);
            EXPECT_EQ(len, 0u);
        }
        kelb_free(mem);
    }
    // The output pointers are tested apart from the table, since the table's loop passes valid
    // ones. A null buffer with a capacity of 10 is refused, and so is a missing place for the
    // length or the allocated block.
    EXPECT_EQ(kelb_compress(c.c, data, 4, "a", 0, nullptr, 10, &len), KELB_BAD_ARGS);
    EXPECT_EQ(kelb_compress(c.c, data, 4, "a", 0, out, sizeof out, nullptr), KELB_BAD_ARGS);
    EXPECT_EQ(kelb_compress_alloc(c.c, data, 4, "a", 0, nullptr, &len), KELB_BAD_ARGS);
    EXPECT_EQ(kelb_compress_alloc(c.c, data, 4, "a", 0, &mem, nullptr), KELB_BAD_ARGS);

    // A well-formed file, so that each refusal below can come only from the one argument that is
    // null.
    std::string kel = packed(c.c, "abc", "a");
    EXPECT_EQ(kelb_expand(nullptr, kel.data(), kel.size(), out, sizeof out, &len), KELB_BAD_ARGS);
    // The length of 5 is what makes the null pointer wrong: it promises bytes that are not there.
    EXPECT_EQ(kelb_expand(e.e, nullptr, 5, out, sizeof out, &len), KELB_BAD_ARGS);
    EXPECT_EQ(kelb_expand(e.e, kel.data(), kel.size(), nullptr, 5, &len), KELB_BAD_ARGS);
    EXPECT_EQ(kelb_expand(e.e, kel.data(), kel.size(), out, sizeof out, nullptr), KELB_BAD_ARGS);
    EXPECT_EQ(kelb_expand_alloc(nullptr, kel.data(), kel.size(), &mem, &len), KELB_BAD_ARGS);
    EXPECT_EQ(kelb_expand_alloc(e.e, nullptr, 5, &mem, &len), KELB_BAD_ARGS);
    EXPECT_EQ(kelb_expand_alloc(e.e, kel.data(), kel.size(), nullptr, &len), KELB_BAD_ARGS);
}

TEST(CApiBuffers, BufferAndAllocatedFormsAreTheBytesOfTheCommand)
{
    temp_dir dir;
    compressor_ptr c;
    expander_ptr e;
    // From nothing, through a single byte and two distinct symbols, to 70,000 bytes that use every
    // byte value. The contexts are shared by all rounds, so state left over from one input would
    // show in the next.
    const std::string inputs[] = {"", "a", "aab", random_bytes(5000, 1, 7), random_bytes(70000, 2, 256)};
    for (const auto& text : inputs) {
        for (int style : {1, 2, 3}) {
            SCOPED_TRACE(std::to_string(text.size()) + " bytes, style " + std::to_string(style));
            write_file(dir.file("in.dat"), text);
            // The command writes in.kel beside its input, and the file is made anew for each
            // style. The library calls below must use the same stored name, in.dat, because the
            // name is part of the compared bytes.
            auto r = run_kelb(dir.path(), {"-a", "in.dat", "-s" + std::to_string(style)});
            ASSERT_EQ(r.status, 0) << r.out;
            std::string from_command = read_file(dir.file("in.kel"));

            std::string alloc = packed(c.c, text, "in.dat", style);
            EXPECT_EQ(alloc, from_command);
            // 6 is the length of the name in.dat. The buffer has the size a caller would pick
            // without knowing the result, so KELB_OK also shows that the bound was enough.
            std::vector<unsigned char> out(kelb_compress_bound(text.size(), 6));
            size_t len = 0;
            ASSERT_EQ(kelb_compress(c.c, text.data(), text.size(), "in.dat", style, out.data(),
                                    out.size(), &len),
                      KELB_OK);
            // The bound may exceed what was written, so the comparison takes the first len bytes
            // alone.
            EXPECT_EQ(std::string(out.begin(), out.begin() + static_cast<ptrdiff_t>(len)), from_command);

            void* plain = nullptr;
            ASSERT_EQ(kelb_expand_alloc(e.e, alloc.data(), alloc.size(), &plain, &len), KELB_OK);
            // Built from pointer and length, since the data may hold zero bytes.
            EXPECT_EQ(std::string(static_cast<char*>(plain), len), text);
            kelb_free(plain);
            // The name comes from the expander context, which keeps the one read by its latest
            // expansion.
            EXPECT_STREQ(kelb_expander_stored_name(e.e), "in.dat");
        }
    }
}

// Every capacity below the needed one gets KELB_NO_MEMORY with the needed
// length, and the bytes past the capacity stay as they were.
TEST(CApiBuffers, EveryCapacityBelowTheNeededOneIsRefusedWithTheNeededLength)
{
    compressor_ptr c;
    expander_ptr e;
    // Buffers are filled with this value before each call, so a byte that changed past the stated
    // capacity stands out.
    const unsigned char GUARD = 0xA5;
    for (const std::string& text : {std::string("aab"), random_bytes(300, 3, 20)}) {
        std::string kel = packed(c.c, text, "t.txt");
        // For "aab" and for 300 random bytes, each capacity from 0 to one less than the packed
        // size is tried. The real buffer is 8 bytes longer than the full result, so a call that
        // ignored the capacity would write into guarded memory and be caught by the check below.
        for (size_t cap = 0; cap < kel.size(); ++cap) {
            std::vector<unsigned char> out(kel.size() + 8, GUARD);
            size_t len = 0;
            ASSERT_EQ(kelb_compress(c.c, text.data(), text.size(), "t.txt", 0, out.data(), cap, &len),
                      KELB_NO_MEMORY)
                << cap;
            // The needed length does not depend on how short the buffer was, so a caller can
            // allocate it and call once more.
            EXPECT_EQ(len, kel.size()) << cap;
            for (size_t i = cap; i < out.size(); ++i)
                ASSERT_EQ(out[i], GUARD) << cap << " " << i;
        }
        // The exact size must be enough: the needed length reported above carries no hidden extra
        // byte.
        std::vector<unsigned char> out(kel.size());
        size_t len = 0;
        ASSERT_EQ(kelb_compress(c.c, text.data(), text.size(), "t.txt", 0, out.data(), out.size(), &len),
                  KELB_OK);
        EXPECT_EQ(std::string(out.begin(), out.end()), kel);

        // The same walk for expansion, where the needed length is that of the original text:
        // capacities 0, 1 and 2 for "aab".
        for (size_t cap = 0; cap < text.size(); ++cap) {
            std::vector<unsigned char> plain(text.size() + 8, GUARD);
            ASSERT_EQ(kelb_expand(e.e, kel.data(), kel.size(), plain.data(), cap, &len), KELB_NO_MEMORY)
                << cap;
            EXPECT_EQ(len, text.size()) << cap;
            for (size_t i = cap; i < plain.size(); ++i)
                ASSERT_EQ(plain[i], GUARD) << cap << " " << i;
        }
        std::vector<unsigned char> plain(text.size());
        ASSERT_EQ(kelb_expand(e.e, kel.data(), kel.size(), plain.data(), plain.size(), &len), KELB_OK);
        EXPECT_EQ(std::string(plain.begin(), plain.end()), text);
    }
}

TEST(CApiBuffers, BoundHoldsTheWorstInputsAndRefusesImpossibleSizes)
{
    compressor_ptr c;
    // The longest name allowed, so that the header adds as much as it can to the packed size.
    const std::string name66(66, 'w');
    // Uniform bytes give the longest data sections, 256 leaves the longest
    // tree, style 2 the longest header.
    for (const std::string& text : {random_bytes(20000, 4, 256), std::string(1000, 'x'), std::string()}) {
        for (int style : {1, 2, 3}) {
            std::string kel = packed(c.c, text, name66.c_str(), style);
            EXPECT_LE(kel.size(), kelb_compress_bound(text.size(), 66)) << text.size() << " " << style;
        }
    }
    // Zero is the bound's way to refuse: a size one past the maximum, an empty name, and a name of
    // 67. A caller must check for it before using the result as a buffer size.
    EXPECT_EQ(kelb_compress_bound(KELB_MAX_INPUT_LEN + 1, 5), 0u);
    EXPECT_EQ(kelb_compress_bound(10, 0), 0u);
    EXPECT_EQ(kelb_compress_bound(10, 67), 0u);
    // At the largest input the sum must not wrap round; a result below the input length would show
    // that it had.
    EXPECT_GE(kelb_compress_bound(KELB_MAX_INPUT_LEN, 66), KELB_MAX_INPUT_LEN);
}

// The size field of a single-leaf file raised to 4 GiB - 16: a few bytes
// that would expand to almost 4 GiB.
std::string bomb(kelb_compressor* c)
{
    std::string f = packed(c, std::string(1000, 'z'), "z");
    // The size field begins 5 bytes plus the name's length into the file, so at 6 for the
    // one-letter name "z"; a longer name would move it. It is stored low byte first: F0 FF FF FF
    // reads as 0xFFFFFFF0, which is 4,294,967,280. None of the four bytes is zero, so the literal
    // does not end early.
    return f.replace(6, 4, "\xF0\xFF\xFF\xFF");
}

TEST(CApiLimits, AllocatedExpansionStopsAtTheLimitBeforeAllocating)
{
    compressor_ptr c;
    expander_ptr e;
    std::string text = random_bytes(1000, 5, 9);
    std::string kel = packed(c.c, text, "z");
    void* out = nullptr;
    size_t len = 0;

    // The limit is inclusive: for an original of 1000 bytes, 999 refuses and 1000 lets it through.
    kelb_expander_set_limit(e.e, 999);
    EXPECT_EQ(kelb_expander_limit(e.e), 999u);
    EXPECT_EQ(kelb_expand_alloc(e.e, kel.data(), kel.size(), &out, &len), KELB_NO_MEMORY);
    EXPECT_EQ(out, nullptr);
    kelb_expander_set_limit(e.e, 1000);
    ASSERT_EQ(kelb_expand_alloc(e.e, kel.data(), kel.size(), &out, &len), KELB_OK);
    EXPECT_EQ(std::string(static_cast<char*>(out), len), text);
    kelb_free(out);

    std::string b = bomb(c.c);
    kelb_expander_set_limit(e.e, KELB_DEFAULT_EXPAND_LIMIT);
    // The claimed 4,294,967,280 bytes exceed the default limit of 1,073,741,824, so the header
    // alone decides and no block is handed out.
    EXPECT_EQ(kelb_expand_alloc(e.e, b.data(), b.size(), &out, &len), KELB_NO_MEMORY);
    EXPECT_EQ(out, nullptr);
    unsigned char small[64];
    // The caller's buffer of 64 bytes is too small in any case; the answer carries the size the
    // header claims as the needed length.
    EXPECT_EQ(kelb_expand(e.e, b.data(), b.size(), small, sizeof small, &len), KELB_NO_MEMORY);
    EXPECT_EQ(len, 0xFFFFFFF0u);
}

TEST(CApiLimits, DamagedInputGivesTheCommandsCodes)
{
    compressor_ptr c;
    expander_ptr e;
    std::string whole = packed(c.c, random_bytes(4000, 6, 30), "t.txt");
    // The codes tell where the input ends. With the name t.txt the header takes 18 bytes: cut at
    // 17 it is an I/O error, like a read that came up short, while a complete header with nothing
    // after it is a format error. Data that stops halfway is an I/O error again.
    const struct {
        const char* what;
        std::string input;
        int code;
    } cases[] = {
        {"nothing", "", KELB_IO_ERROR},
        {"two bytes", "Ke", KELB_IO_ERROR},
        {"wrong magic", "kel" + whole.substr(3), KELB_BAD_FORMAT},
        {"header only", whole.substr(0, 18), KELB_BAD_FORMAT},
        {"cut in the header", whole.substr(0, 17), KELB_IO_ERROR},
        {"data cut short", whole.substr(0, whole.size() / 2), KELB_IO_ERROR},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.what);
        void* out = nullptr;
        // A marker that a failed call has to overwrite with 0.
        size_t len = 7;
        EXPECT_EQ(kelb_expand_alloc(e.e, k.input.data(), k.input.size(), &out, &len), k.code);
        EXPECT_EQ(out, nullptr);
        EXPECT_EQ(len, 0u);
        // Larger than the 4000 bytes of the original, so a lack of room cannot hide the code for
        // the damage.
        std::vector<unsigned char> buf(5000);
        EXPECT_EQ(kelb_expand(e.e, k.input.data(), k.input.size(), buf.data(), buf.size(), &len), k.code);
    }
}

// Gives each test a fresh temporary folder as its working directory, which is why the tests below
// use plain relative names.
class CApiFiles : public ::testing::Test {
protected:
    temp_cwd cwd_;
    // Refers into cwd_, so it has to be declared after it: members are initialised in the order of
    // their declaration.
    const temp_dir& dir_ = cwd_.dir;
};

// The limit holds for the file job and the stream as for the allocating
// form: the same default, refused with KELB_NO_MEMORY before a byte is
// restored, and a file job that may restore it all is still refused, with
// KELB_IO_ERROR, where its file system has no room for it. A limit raised
// lets the stream restore the file.
TEST_F(CApiFiles, TheLimitHoldsForFileJobsAndTheStream)
{
    compressor_ptr c;
    expander_ptr e;
    // Kept in a named string for the whole test, because the source structure below holds only a
    // view of it.
    const std::string b = bomb(c.c);
    kelb::test::write_file("bomb.kel", b);
    EXPECT_EQ(kelb_expander_limit(e.e), KELB_DEFAULT_EXPAND_LIMIT);
    EXPECT_EQ(kelb_expand_file(e.e, "bomb.kel", nullptr), KELB_NO_MEMORY);
    EXPECT_STREQ(kelb_expander_last_error(e.e)->reason,
                 "the original takes 4,294,967,280 bytes, more than the expander's limit of 1,073,741,824");
    // The refused job leaves neither a partial output nor a temporary file beside its input.
    EXPECT_EQ(kelb::test::list_dir("."), (std::vector<std::string>{"bomb.kel"}));

    kelb_dstream* s = kelb_dstream_create();
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(kelb_dstream_limit(s), KELB_DEFAULT_EXPAND_LIMIT);
    unsigned char out[4096];
    size_t used = 0;
    size_t made = 0;
    // The header arrives complete in this one call, so the stream can refuse at once, with no byte
    // made.
    EXPECT_EQ(kelb_dstream_feed(s, b.data(), b.size(), &used, out, sizeof out, &made), KELB_NO_MEMORY);
    EXPECT_EQ(made, 0u);
    EXPECT_STREQ(kelb_dstream_last_error(s)->reason,
                 "the original takes 4,294,967,280 bytes, more than the stream's limit of 1,073,741,824");
    // The refused stream is reset before it is fed again, and feeding starts over from the first
    // byte of the file.
    kelb_dstream_set_limit(s, KELB_MAX_INPUT_LEN);
    EXPECT_EQ(kelb_dstream_reset(s), KELB_OK);
    EXPECT_EQ(kelb_dstream_limit(s), KELB_MAX_INPUT_LEN) << "reset keeps the limit";
    // KELB_MORE here means that the output buffer is full: 4096 bytes came out of a file packed
    // from just 1000, because a single-leaf file does not run out of data before the size in its
    // header is reached.
    EXPECT_EQ(kelb_dstream_feed(s, b.data(), b.size(), &used, out, sizeof out, &made), KELB_MORE);
    EXPECT_EQ(made, sizeof out);
    EXPECT_EQ(out[0], 'z');
    kelb_dstream_free(s);

    // The callback and descriptor expansions take the expander's limit.
    struct source {
        std::string_view left;
        static long long read(void* self, void* buf, size_t cap)
        {
            auto* in = static_cast<source*>(self);
            const size_t n = std::min(cap, in->left.size());
            std::memcpy(buf, in->left.data(), n);
            in->left.remove_prefix(n);
            return static_cast<long long>(n);
        }
    };
    // Takes one piece, then refuses: the job's first write is all it needs.
    struct sink {
        size_t taken = 0;
        static int write(void* self, const void*, size_t len)
        {
            auto* out = static_cast<sink*>(self);
            // A result other than 0 tells the job that the write failed. Without this the job
            // would go on to restore almost 4 GiB.
            if (out->taken != 0)
                return 1;
            out->taken += len;
            return 0;
        }
    };
    source from{b};
    sink to;
    EXPECT_EQ(kelb_expand_cb(e.e, source::read, &from, sink::write, &to, nullptr), KELB_NO_MEMORY);
    // The sink has not used up its one accepted piece, so the same object can serve the second
    // job.
    EXPECT_EQ(to.taken, 0u);
    EXPECT_STREQ(kelb_expander_last_error(e.e)->reason,
                 "the original takes 4,294,967,280 bytes, more than the stream's limit of 1,073,741,824");
    kelb_expander_set_limit(e.e, KELB_MAX_INPUT_LEN);
    // The first job has already read from the source, so it is set back to the start of the file.
    from = source{b};
    // With the limit raised the job gets as far as writing; the sink accepts one piece and its
    // refusal of the next becomes KELB_IO_ERROR.
    EXPECT_EQ(kelb_expand_cb(e.e, source::read, &from, sink::write, &to, nullptr), KELB_IO_ERROR);
    EXPECT_GT(to.taken, 0u);
    EXPECT_STREQ(kelb_expander_last_error(e.e)->reason, "the write callback failed");
    kelb_expander_set_limit(e.e, KELB_DEFAULT_EXPAND_LIMIT);

#if !defined(_WIN32)
    // Where the file system has less room than the original takes.
    if (geteuid() != 0) {
        std::printf("[ SKIPPED  ] mounting a small tmpfs needs the superuser\n");
        return;
    }
    std::filesystem::create_directories("mnt");
    const std::string at = std::filesystem::absolute("mnt").string();
    // The size option caps the file system at 1 MiB, far below the size the file will claim.
    if (mount("tmpfs", at.c_str(), "tmpfs", 0, "size=1m") != 0) {
        std::printf("[ SKIPPED  ] tmpfs cannot be mounted here: %s\n", std::strerror(errno));
        return;
    }
    // Written after the mount, or the mount would cover it. The name mnt/z has 5 letters, which
    // puts the size field at 5 + 5 = 10, and it also sends the output to the small file system.
    kelb::test::write_file("mnt/bomb.kel", packed(c.c, "x", "mnt/z").replace(10, 4, "\xF0\xFF\xFF\xFF"));
    kelb_expander_set_limit(e.e, KELB_MAX_INPUT_LEN);
    EXPECT_EQ(kelb_expand_file(e.e, "mnt/bomb.kel", nullptr), KELB_IO_ERROR);
    EXPECT_STREQ(kelb_expander_last_error(e.e)->file, "mnt/z");
    // 1 MiB is 1,048,576 bytes; the packed file takes one page of 4096, which leaves 1,044,480.
    // The figure therefore depends on a page size of 4 KiB.
    EXPECT_STREQ(kelb_expander_last_error(e.e)->reason,
                 "needs 4,294,967,280 bytes, the file system has 1,044,480 free");
    EXPECT_EQ(kelb::test::list_dir("mnt"), (std::vector<std::string>{"bomb.kel"}));
    // The checks since the mount are EXPECTs, so a failing one still gets here; an ASSERT would
    // return and leave the tmpfs mounted. MNT_DETACH takes the mount out of the tree even while
    // something still uses it, so the temporary folder can be removed.
    umount2(at.c_str(), MNT_DETACH);
#endif
}

TEST_F(CApiFiles, JobsReportWhatTheCommandPrints)
{
    compressor_ptr c;
    expander_ptr e;
    std::string text = random_bytes(2000, 7, 12);
    write_file("report.txt", text);

    kelb_file_info info;
    // With no output name given, the job derives it by changing the extension. The backup name is
    // empty because no report.kel was there to be replaced.
    ASSERT_EQ(kelb_compress_file(c.c, "report.txt", nullptr, 0, &info), KELB_OK);
    EXPECT_STREQ(info.output_name, "report.kel");
    EXPECT_STREQ(info.stored_name, "report.txt");
    EXPECT_STREQ(info.backup_name, "");
    EXPECT_EQ(info.original_size, text.size());
    unsigned long long kel_len = fs::file_size("report.kel");
    EXPECT_EQ(info.compressed_size, kel_len);
    // The ratio is a percentage of the original size: 1000 packed bytes for these 2000 would give
    // 50.
    EXPECT_FLOAT_EQ(info.ratio, static_cast<float>(kel_len) / 2000.0f * 100.0f);
    EXPECT_EQ(info.node_memory, 0);

    ASSERT_EQ(kelb_read_info(e.e, "report.kel", &info), KELB_OK);
    EXPECT_STREQ(info.stored_name, "report.txt");
    // Reading the header writes no file, so there is no output to name.
    EXPECT_STREQ(info.output_name, "");
    EXPECT_EQ(info.original_size, text.size());
    EXPECT_EQ(info.compressed_size, kel_len);

    // report.txt is still there: it goes to report.bak first.
    ASSERT_EQ(kelb_expand_file(e.e, "report.kel", &info), KELB_OK);
    EXPECT_STREQ(info.output_name, "report.txt");
    EXPECT_STREQ(info.backup_name, "report.bak");
    EXPECT_EQ(read_file("report.txt"), text);
    EXPECT_EQ(read_file("report.bak"), text);

    // The job accepts null in place of the report. Style 3 can be read back from the fourth byte
    // of the file, right after the letters Kel.
    ASSERT_EQ(kelb_compress_file(c.c, "report.txt", "other.kel", 3, nullptr), KELB_OK);
    EXPECT_EQ(read_file("other.kel").substr(0, 4), "Kel\x03");
}

// The safe name is where the -e job writes: a file stored under a name that
// climbs out, once restored, is found under the name kelb_safe_name gives.
TEST_F(CApiFiles, SafeNameIsWhereExpansionWrites)
{
    compressor_ptr c;
    expander_ptr e;
    fs::create_directory("sub");
    // Steps such as .. are dropped, not followed: ../x/../notes.txt keeps its x, where resolving
    // the path would give notes.txt. Leading slashes, single dots and doubled slashes go as well.
    const struct {
        const char* stored;
        const char* safe;
    } cases[] = {
        {"../x/../notes.txt", "x/notes.txt"},
        {"/sub/./a.txt", "sub/a.txt"},
        {"sub//..//b.bin", "sub/b.bin"},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.stored);
        char out[KELB_MAX_NAME_LEN + 1];
        ASSERT_EQ(kelb_safe_name(k.stored, out, sizeof out), KELB_OK);
        EXPECT_STREQ(out, k.safe);
        if (std::strncmp(out, "sub/", 4) != 0)
            continue; // x/ is missing, and -e creates no folders
        write_file("in.kel", packed(c.c, "abc", k.stored));
        kelb_file_info info;
        // The report must name the cleaned path, not the stored one, as that is where the file is
        // then read from.
        ASSERT_EQ(kelb_expand_file(e.e, "in.kel", &info), KELB_OK);
        EXPECT_STREQ(info.output_name, k.safe);
        EXPECT_EQ(read_file(k.safe), "abc");
    }
}

// Names stored by DOS and Windows: the library hands them on as they are
// stored (the -v job, the streaming expander) and restores them where
// kelb_safe_name says, the same on every host.
TEST(CApiSafeName, DosNamesAreGivenAsStoredAndRestoredWhereTheSafeNameSays)
{
    compressor_ptr c;
    expander_ptr e;
    for (const auto& k : kelb::test::DOS_NAMES) {
        SCOPED_TRACE(k.what);
        // A new folder for each name, so that files restored for one row cannot change the outcome
        // of the next.
        temp_cwd cwd;
        // Expansion creates no folders, so a row that restores into one has it made beforehand.
        if (k.folder[0] != '\0')
            fs::create_directories(k.folder);
        char out[KELB_MAX_NAME_LEN + 1];
        // A null restored name in the table marks a name that must be refused; the output is then
        // an empty string.
        EXPECT_EQ(kelb_safe_name(k.stored.c_str(), out, sizeof out), k.restored ? KELB_OK : KELB_BAD_FORMAT);
        EXPECT_STREQ(out, k.restored ? k.restored : "");

        const std::string kel = packed(c.c, "abc", k.stored.c_str());
        write_file("in.kel", kel);
        kelb_file_info info;
        ASSERT_EQ(kelb_read_info(e.e, "in.kel", &info), KELB_OK);
        EXPECT_EQ(info.stored_name, k.stored);
        kelb_dstream* s = kelb_dstream_create();
        ASSERT_NE(s, nullptr);
        size_t used = 0;
        size_t made = 0;
        // The name buffer is reused for the three restored bytes. They fit, so one call finishes
        // the file and returns KELB_OK instead of KELB_MORE.
        EXPECT_EQ(kelb_dstream_feed(s, kel.data(), kel.size(), &used, out, sizeof out, &made), KELB_OK);
        EXPECT_EQ(kelb_dstream_stored_name(s), k.stored);
        kelb_dstream_free(s);

        // A name that cannot be made safe gives a format error whatever the row says; otherwise
        // the row's own status holds, since a safe name can still fail to be written.
        const int status = k.restored == nullptr ? KELB_BAD_FORMAT : k.status;
        // Taken before the job, then changed by the one file a success should add. Comparing the
        // whole folder afterwards also catches a file written under some other name.
        auto expected = kelb::test::snapshot(".");
        EXPECT_EQ(kelb_expand_file(e.e, "in.kel", &info), status);
        EXPECT_STREQ(info.output_name, status == KELB_OK ? k.restored : "");
        if (status == KELB_OK)
            expected[k.restored] = "abc";
        EXPECT_EQ(kelb::test::snapshot("."), expected);
    }
}

TEST(CApiSafeName, RefusalsAndCapacities)
{
    char out[KELB_MAX_NAME_LEN + 1];
    // A name is refused when nothing is left of it after cleaning, as with an empty name, a dot or
    // /../..//. Device names and colons depend on the host: Windows refuses them, other systems
    // keep them as ordinary file names.
    const struct {
        const char* stored;
        int code;
        const char* safe;
    } cases[] = {
        {"report.txt", KELB_OK, "report.txt"},
        {"dir/", KELB_OK, "dir/"}, // still a folder: -e cannot write it
        {"", KELB_BAD_FORMAT, ""},
        {".", KELB_BAD_FORMAT, ""},
        {"/../..//", KELB_BAD_FORMAT, ""},
        // On every host the drive is dropped, and .. with it, as everywhere:
        // never followed.
        {"C:\\a\\..\\b.txt", KELB_OK, "a/b.txt"},
        {"a\\..\\b", KELB_OK, "a/b"},
#ifdef _WIN32
        {"x/CON.txt", KELB_BAD_FORMAT, ""},
        {"a/b:c", KELB_BAD_FORMAT, ""},
#else
        {"CON", KELB_OK, "CON"},
        {"x/CON.txt", KELB_OK, "x/CON.txt"},
        {"a/b:c", KELB_OK, "a/b:c"},
#endif
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.stored);
        // Filled with x so that the empty string expected after a refusal must have been written
        // by the call.
        std::memset(out, 'x', sizeof out);
        EXPECT_EQ(kelb_safe_name(k.stored, out, sizeof out), k.code);
        EXPECT_STREQ(out, k.safe);
    }

    // The capacity counts the zero byte; a short one changes nothing past
    // its first byte.
    std::memset(out, 'x', sizeof out);
    // The cleaned name ab needs 3 bytes with its zero, so a capacity of 3 is just enough and 2 is
    // refused below.
    EXPECT_EQ(kelb_safe_name("../ab", out, 3), KELB_OK);
    EXPECT_STREQ(out, "ab");
    std::memset(out, 'x', sizeof out);
    EXPECT_EQ(kelb_safe_name("../ab", out, 2), KELB_BAD_ARGS);
    // The length is given because the expected text begins with a zero byte: the first byte was
    // cleared, the next two are still x.
    EXPECT_EQ(std::string(out, 3), std::string("\0xx", 3));
    EXPECT_EQ(kelb_safe_name("ab", out, 0), KELB_BAD_ARGS);
    // The name is judged before the capacity: nothing is left of .. and so it is a format error,
    // though a capacity of 0 would be refused as well.
    EXPECT_EQ(kelb_safe_name("..", out, 0), KELB_BAD_FORMAT);
    EXPECT_EQ(kelb_safe_name(nullptr, out, sizeof out), KELB_BAD_ARGS);
    EXPECT_EQ(kelb_safe_name("ab", nullptr, 3), KELB_BAD_ARGS);

    // The longest stored name fits the documented buffer.
    const std::string longest(KELB_MAX_NAME_LEN, 'n');
    EXPECT_EQ(kelb_safe_name(longest.c_str(), out, sizeof out), KELB_OK);
    EXPECT_EQ(out, longest);
}

TEST_F(CApiFiles, FailuresLeaveEmptyTextsNotNull)
{
    compressor_ptr c;
    expander_ptr e;
    kelb_file_info info;
    // The calls run while the array is being initialised, from the first row to the last, and all
    // share info. The codes are kept in got and compared afterwards, but of the reports only the
    // last one can still be checked.
    struct {
        const char* what;
        int code;
        int got;
    } cases[] = {
        {"compress a missing file", KELB_IO_ERROR, kelb_compress_file(c.c, "missing.txt", nullptr, 0, &info)},
        {"compress no name", KELB_IO_ERROR, kelb_compress_file(c.c, "", "", 0, &info)},
        {"compress null name", KELB_BAD_ARGS, kelb_compress_file(c.c, nullptr, nullptr, 0, &info)},
        {"compress a name of 67", KELB_BAD_ARGS,
         kelb_compress_file(c.c, std::string(67, 'n').c_str(), nullptr, 0, &info)},
        {"compress style 4", KELB_BAD_ARGS, kelb_compress_file(c.c, "x", nullptr, 4, &info)},
        {"compress no context", KELB_BAD_ARGS, kelb_compress_file(nullptr, "x", nullptr, 0, &info)},
        {"expand a missing file", KELB_IO_ERROR, kelb_expand_file(e.e, "missing.kel", &info)},
        {"expand null name", KELB_BAD_ARGS, kelb_expand_file(e.e, nullptr, &info)},
        {"list a missing file", KELB_IO_ERROR, kelb_read_info(e.e, "missing.kel", &info)},
        {"list null name", KELB_BAD_ARGS, kelb_read_info(nullptr, "x", &info)},
    };
    for (const auto& k : cases) {
        EXPECT_EQ(k.got, k.code) << k.what;
    }
    // Each call above refilled info; the last one's texts are empty.
    EXPECT_STREQ(info.output_name, "");
    EXPECT_STREQ(info.backup_name, "");
    EXPECT_STREQ(info.stored_name, "");
    EXPECT_EQ(info.node_memory, 0);
    // None of the failed jobs may leave a file behind, not even an empty output.
    EXPECT_TRUE(kelb::test::list_dir(dir_.path()).empty());

    // Four bytes are too few for a header, yet the answer is a format error: the wrong third
    // letter counts before the missing rest does.
    write_file("bad.kel", "Kex\x02");
    EXPECT_EQ(kelb_read_info(e.e, "bad.kel", &info), KELB_BAD_FORMAT);
    EXPECT_STREQ(info.stored_name, "");
    EXPECT_EQ(kelb_expand_file(e.e, "bad.kel", &info), KELB_BAD_FORMAT);
    EXPECT_STREQ(info.output_name, "");
}

TEST_F(CApiFiles, CppWrapperGivesTheCInterfacesResults)
{
    kelb::compressor c(1);
    kelb::expander e(2);
    std::string text = random_bytes(3000, 8, 40);
    // Any range of one-byte values: the same bytes whatever its type.
    const kelb::byte_vector kel = c.compress(text, "w.txt");
    // 5 is the length of the name w.txt.
    EXPECT_LE(kel.size(), kelb::compressor::bound(text.size(), 5));
    const std::vector<uint8_t> as_u8(text.begin(), text.end());
    EXPECT_EQ(c.compress(as_u8, "w.txt"), kel);
    EXPECT_EQ(c.compress(std::as_bytes(std::span(text)), std::string_view("w.txt")), kel);
    // Room for exactly the packed size, which compress_into must accept and return.
    std::vector<std::byte> room(kel.size());
    EXPECT_EQ(c.compress_into(std::string_view(text), "w.txt", room), kel.size());
    EXPECT_EQ(room, kel);

    // A failure throws the context's cause with its code.
    std::vector<unsigned char> small(10);
    // ADD_FAILURE is reached only if nothing was thrown, so a call that wrongly succeeds fails the
    // test too. The exception must carry the same reason as the underlying context; with no file
    // involved, what() is that reason alone.
    try {
        c.compress_into(text, "w.txt", small);
        ADD_FAILURE() << "no exception";
    } catch (const kelb::error& err) {
        EXPECT_EQ(err.code(), KELB_NO_MEMORY);
        EXPECT_EQ(err.reason(), kelb_compressor_last_error(c.get())->reason);
        EXPECT_STREQ(err.what(), err.reason().c_str());
    }
    // The length of 3 keeps the zero byte inside the name. As a C string it would end after the a,
    // so the wrapper has to refuse it and not store a shortened name.
    EXPECT_THROW(c.compress(text, std::string_view("a\0b", 3)), kelb::error);

    // The limit is inclusive through the wrapper as well: one byte less than the text refuses, its
    // exact size passes.
    e.set_limit(text.size() - 1);
    EXPECT_THROW(e.expand(kel), kelb::error);
    e.set_limit(text.size());
    const kelb::byte_vector plain = e.expand(kel);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(plain.data()), plain.size()), text);
    EXPECT_STREQ(e.stored_name(), "w.txt");
    std::vector<char> exact(text.size());
    EXPECT_THROW(e.expand_into(kel, std::span(exact).first(10)), kelb::error);
    EXPECT_EQ(e.expand_into(kel, exact), text.size());
    const kelb::header_info h = e.read_header(kel);
    EXPECT_EQ(h.stored_name, "w.txt");
    EXPECT_EQ(h.original_size, text.size());
    // Compressed without naming a style, so this also pins what the default style writes into the
    // header.
    EXPECT_EQ(h.style, KELB_STYLE_SAVED_SIZE);

    // The stream, fed in two pieces.
    kelb::dstream s;
    const size_t half = kel.size() / 2;
    // Either piece may yield any share of the output, so the two results are joined before they
    // are compared. The cut may fall anywhere in the packed data.
    kelb::byte_vector streamed = s.feed(std::span(kel).first(half));
    const kelb::byte_vector rest = s.feed(std::span(kel).subspan(half));
    streamed.insert(streamed.end(), rest.begin(), rest.end());
    EXPECT_TRUE(s.done());
    EXPECT_EQ(streamed, plain);
    kelb::dstream cut;
    (void)cut.feed(std::span(kel).first(half));
    std::byte none[1];
    // Half a file is no error while more may follow; finish declares the end of the input, and the
    // missing rest becomes an exception.
    EXPECT_THROW(cut.finish(std::span(none)), kelb::error);

    write_file("w.txt", text);
    // Progress through a callable; the last report of a job that succeeds
    // has done == total.
    struct last_report {
        unsigned long long done = 0, total = 0;
    } packed, unpacked;
    // This callable returns nothing and the one below returns true; the wrapper takes both kinds,
    // and neither stops the job.
    c.set_progress([&](unsigned long long done, unsigned long long total) { packed = {done, total}; });
    e.set_progress([&](unsigned long long done, unsigned long long total) {
        unpacked = {done, total};
        return true;
    });
    kelb::file_report report = c.compress_file("w.txt");
    EXPECT_GE(packed.total, text.size());
    EXPECT_EQ(packed.done, packed.total);
    EXPECT_EQ(report.output_name, "w.kel");
    // The file job stores the same name and style as the buffer call at the top, so the bytes must
    // be equal.
    EXPECT_EQ(read_file("w.kel"), std::string(reinterpret_cast<const char*>(kel.data()), kel.size()));
    report = e.read_info("w.kel");
    EXPECT_EQ(report.stored_name, "w.txt");
    EXPECT_EQ(report.original_size, text.size());
    report = e.expand_file("w.kel");
    // w.txt is still in the folder, so it is moved aside before the restored file takes its name.
    EXPECT_EQ(report.backup_name, "w.bak");
    // Expansion measures its progress against the packed size, not against the size of the
    // original.
    EXPECT_EQ(unpacked.total, kel.size());
    EXPECT_EQ(unpacked.done, unpacked.total);
    try {
        e.expand_file("none.kel");
        ADD_FAILURE() << "no exception";
    } catch (const kelb::error& err) {
        EXPECT_EQ(err.code(), KELB_IO_ERROR);
        EXPECT_EQ(err.file(), "none.kel");
        EXPECT_NE(err.system_error(), 0);
        // When a file is involved, what() puts its name before the reason.
        EXPECT_EQ(std::string(err.what()), "none.kel: " + err.reason());
    }
    // Each context keeps the result of its own latest call: the expander's failed, while the
    // compressor has had a successful file job since its refused name.
    EXPECT_EQ(e.last_error().code, KELB_IO_ERROR);
    EXPECT_EQ(c.last_error().code, KELB_OK);

    // The options of the file jobs: into a folder, and no overwrite.
    std::filesystem::create_directory("into");
    kelb_file_options options;
    // Sets every option to its default first, so that only the two fields assigned below differ
    // from a plain job.
    kelb_file_options_init(&options);
    options.folder = "into";
    options.flags = KELB_NO_OVERWRITE;
    // The report gives the name without the folder, so the file itself has to be looked for under
    // into/.
    EXPECT_EQ(c.compress_file("w.txt", nullptr, KELB_STYLE_DEFAULT, options).output_name, "w.kel");
    EXPECT_EQ(read_file("into/w.kel"), read_file("w.kel"));
    EXPECT_EQ(e.expand_file("w.kel", options).output_name, "w.txt");
    EXPECT_EQ(read_file("into/w.txt"), read_file("w.txt"));
    try {
        // The call before has already created into/w.txt, and the flag turns what would have been
        // a backup and replacement into KELB_EXISTS.
        e.expand_file("w.kel", options);
        ADD_FAILURE() << "no exception";
    } catch (const kelb::error& err) {
        EXPECT_EQ(err.code(), KELB_EXISTS);
        EXPECT_EQ(err.file(), "w.txt");
    }

    // A callable that says false stops the job; one that throws stops it
    // and its exception comes out of the job.
    const std::string big = random_bytes(3u << 20, 9, 30);
    write_file("big.bin", big);
    c.set_progress([](unsigned long long, unsigned long long) { return false; });
    try {
        c.compress_file("big.bin");
        ADD_FAILURE() << "no exception";
    } catch (const kelb::error& err) {
        EXPECT_EQ(err.code(), KELB_CANCELLED);
    }
    // The return type is spelled out because a lambda that only throws would otherwise be deduced
    // to return void.
    c.set_progress([](unsigned long long, unsigned long long) -> bool { throw std::runtime_error("mine"); });
    EXPECT_THROW(c.compress_file("big.bin"), std::runtime_error);
    // Covers both stopped jobs, the cancelled one and the one that threw: neither leaves an
    // output.
    EXPECT_FALSE(fs::exists("big.kel"));
    // The throwing callable stays set until it is cleared, and would stop the next job as well.
    // That job then shows that the context is still usable after both interruptions.
    c.clear_progress();
    EXPECT_EQ(c.compress_file("big.bin").output_name, "big.kel");

    kelb::dstream empty;
    std::byte none2[1];
    try {
        // Nothing was fed, so the end of input comes before the first byte. This gives the same
        // code as the empty buffer in the damaged-input test.
        empty.finish(std::span(none2));
        ADD_FAILURE() << "no exception";
    } catch (const kelb::error& err) {
        EXPECT_EQ(err.code(), KELB_IO_ERROR);
        EXPECT_EQ(err.reason(), "damaged: the file is empty");
    }
    EXPECT_STREQ(kelb::result_message(KELB_IO_ERROR), "file I/O error");
    EXPECT_STREQ(kelb::version_string(), kelb_version_string());
}

} // namespace
