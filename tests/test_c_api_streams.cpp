// The C interface's jobs on the caller's own input and output: descriptors
// (files at an offset, pipes, socket pairs), read and write callbacks that
// give pieces of any size or fail, the header read from a buffer, and jobs
// stopped by their progress callback, which leave every file as it was.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <thread>
#include <vector>

#ifndef _WIN32
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

#include "c_contexts.h"
#include "file_snapshot.h"
#include "kelb/kelb.h"
#include "test_support.h"

namespace {

using kelb::test::read_file;
using kelb::test::snapshot;
using kelb::test::temp_cwd;
using kelb::test::write_file;

// Letters fall off geometrically from 'a', with the draw taken modulo 40, so some bytes are far
// commoner than others and the text has something to compress. The same len and seed give the same
// text again, which lets a test build its expected value anew. A len of 0 gives "".
std::string sample(size_t len, unsigned seed)
{
    std::mt19937 gen(seed);
    std::geometric_distribution<int> pick(0.08);
    std::string s(len, '\0');
    for (auto& c : s)
        c = static_cast<char>('a' + pick(gen) % 40);
    return s;
}

// Four threads: the callbacks are then also called from the workers.
struct contexts : kelb::test::contexts {
    contexts() : kelb::test::contexts(4) {}
};

using kelb::test::packed;

// ---- the header of a buffer ------------------------------------------------

kelb_header blank_header()
{
    kelb_header h;
    // Fills every field with a pattern that is neither zero nor a likely value, so a field the
    // call fails to set or clear shows up in the checks. size has to be set after this, or it
    // would hold the pattern too.
    std::memset(&h, 0x5a, sizeof h);
    h.size = sizeof h;
    return h;
}

// The expected lengths follow from the layout: 3 bytes of magic, 1 of style, 1 for the name's
// length, the name, and 4 for the original size. With the 12 bytes of "dir/name.txt" that is 21;
// style 2 adds a 4-byte tree size and makes it 25.
TEST(CApiHeader, ReadsEveryFieldOfEachStyle)
{
    contexts x;
    const std::string text = sample(5000, 1);
    for (int style : {1, 2, 3}) {
        const std::string kel = packed(x.c, text, "dir/name.txt", style);
        kelb_header h = blank_header();
        // The header alone is enough.
        const size_t header_len = style == 2 ? 25 : 21;
        ASSERT_EQ(kelb_read_header(x.e, kel.data(), header_len, &h), KELB_OK) << style;
        EXPECT_EQ(h.style, style);
        EXPECT_EQ(h.original_size, 5000u);
        EXPECT_EQ(h.header_size, header_len);
        EXPECT_EQ(h.stored_name_len, 12u);
        EXPECT_STREQ(h.stored_name, "dir/name.txt");
        EXPECT_EQ(h.has_tree_size, style == 2 ? 1 : 0);
        // The tree size starts at byte 21, right after the original size, lowest byte first. Only
        // its two low bytes are put together here, so the check holds for trees under 65,536
        // bytes.
        if (style == 2)
            EXPECT_EQ(h.tree_size, static_cast<uint8_t>(kel[21]) | static_cast<uint8_t>(kel[22]) << 8);
        else
            EXPECT_EQ(h.tree_size, 0u);
        // A call that succeeds must also leave KELB_OK as the context's last error, not the cause
        // of some earlier failure.
        EXPECT_EQ(kelb_expander_last_error(x.e)->code, KELB_OK);
    }
}

TEST(CApiHeader, DamagedAndCutBuffersAreRefusedWithTheirCause)
{
    contexts x;
    const std::string kel = packed(x.c, "some text", "t.txt");
    // Works on a copy, so each case differs from the good file in one byte and kel stays whole for
    // the next. Byte 3 is the style and byte 4 the length of the name.
    auto with = [&](size_t at, char byte) {
        std::string k = kel;
        k[at] = byte;
        return k;
    };
    // The cuts follow from the 5 bytes of "t.txt": the name is at 5 to 9, the original size at 10
    // to 13 and the tree size at 14 to 17, so lengths 7, 12 and 16 each end inside one field.
    // Running out of bytes is KELB_IO_ERROR; a wrong magic or a name length of 67 is
    // KELB_BAD_FORMAT.
    const struct {
        const char* what;
        std::string bytes;
        int code;
    } cases[] = {
        {"empty", "", KELB_IO_ERROR},
        {"cut in the magic", kel.substr(0, 2), KELB_IO_ERROR},
        {"cut in the name", kel.substr(0, 7), KELB_IO_ERROR},
        {"cut in the length", kel.substr(0, 12), KELB_IO_ERROR},
        {"cut in the tree size", kel.substr(0, 16), KELB_IO_ERROR},
        {"wrong magic", with(1, 'E'), KELB_BAD_FORMAT},
        {"no name", with(4, 0), KELB_IO_ERROR},
        {"a name of 67 bytes", with(4, 67), KELB_BAD_FORMAT},
    };
    for (const auto& c : cases) {
        // Made anew for each case: the zero size and empty name checked below can then only come
        // from the failing call, which has to clear the struct and not leave the 0x5a bytes in it.
        kelb_header h = blank_header();
        EXPECT_EQ(kelb_read_header(x.e, c.bytes.data(), c.bytes.size(), &h), c.code) << c.what;
        const kelb_error* why = kelb_expander_last_error(x.e);
        EXPECT_EQ(why->code, c.code) << c.what;
        EXPECT_STRNE(why->reason, "") << c.what;
        EXPECT_EQ(h.original_size, 0u) << c.what;
        EXPECT_STREQ(h.stored_name, "") << c.what;
    }

    // A style byte the writer never makes is reported as held, as kelb -v
    // lists such a file; only style 2 has the tree size field.
    for (int style : {0, 4, 255}) {
        kelb_header h = blank_header();
        // The string that with() returns lives until the end of this whole expression, so its
        // data() stays valid during the call.
        EXPECT_EQ(kelb_read_header(x.e, with(3, static_cast<char>(style)).data(), kel.size(), &h), KELB_OK);
        // The style is held as a signed byte: 255 is reported as -1, while 0 and 4 stay as they
        // are.
        EXPECT_EQ(h.style, static_cast<int8_t>(style));
        EXPECT_EQ(h.has_tree_size, 0);
        // 9 fixed bytes and the 5 of "t.txt"; without style 2 no tree size is counted.
        EXPECT_EQ(h.header_size, 14u);
    }

    // size must cover the whole struct, so one byte less than sizeof is refused before any field
    // is of use.
    kelb_header small = blank_header();
    small.size = sizeof small - 1;
    EXPECT_EQ(kelb_read_header(x.e, kel.data(), kel.size(), &small), KELB_BAD_ARGS);
    EXPECT_EQ(kelb_read_header(x.e, kel.data(), kel.size(), nullptr), KELB_BAD_ARGS);
    EXPECT_EQ(kelb_read_header(x.e, nullptr, 5, &small), KELB_BAD_ARGS);
    kelb_header h = blank_header();
    // Without a context there is nowhere to keep a last error, so the return code is all there is
    // to check.
    EXPECT_EQ(kelb_read_header(nullptr, kel.data(), kel.size(), &h), KELB_BAD_ARGS);
}

// ---- callbacks ---------------------------------------------------------------

// An input that gives its bytes in pieces of random sizes, and can be told
// to fail on a given pass after some bytes, to fail its rewind, or to give
// other bytes the second time.
struct piece_reader {
    std::string data;
    std::string second; // what the second pass gives, when not data
    bool other_second = false;
    size_t at = 0;
    // Counts the rewinds: 0 during the first pass, 1 once the input has been rewound. fail_pass
    // and now() are compared with it.
    int pass = 0;
    // No pass has the number -1, so a reader fails only when a test sets this.
    int fail_pass = -1;
    // The least number of bytes given before the failure. It is checked ahead of each piece, so
    // the piece that crosses it is still delivered whole.
    size_t fail_after = 0;
    bool fail_rewind = false;
    std::mt19937 gen{7};

    const std::string& now() const { return pass == 1 && other_second ? second : data; }

    static long long read(void* self, void* buf, size_t cap)
    {
        auto* r = static_cast<piece_reader*>(self);
        // A negative result means failure, and 0 means the end of the input; the two must not be
        // mixed up, or a failing read would pass for a short file.
        if (r->pass == r->fail_pass && r->at >= r->fail_after)
            return -1;
        const std::string& d = r->now();
        // A piece has 1 to 70,000 bytes, bounded by the buffer and by what is left. Since the
        // random part is at least 1, n is 0 only at the end of the data (or for an empty buffer),
        // so no early 0 is taken for the end. Writing size_t{1} makes the sum a size_t, as
        // std::min needs one type for its whole list.
        const size_t n = std::min({cap, d.size() - r->at, size_t{1} + r->gen() % 70000});
        std::memcpy(buf, d.data() + r->at, n);
        r->at += n;
        return static_cast<long long>(n);
    }
    static int rewind(void* self)
    {
        auto* r = static_cast<piece_reader*>(self);
        r->at = 0;
        ++r->pass;
        return r->fail_rewind ? -1 : 0;
    }
};

// Collects the output of a job. A piece that would take the total past fail_after is refused whole
// with a nonzero result, so out never holds more than fail_after bytes; the default SIZE_MAX lets
// everything through.
struct string_writer {
    std::string out;
    size_t fail_after = SIZE_MAX;

    static int write(void* self, const void* buf, size_t len)
    {
        auto* w = static_cast<string_writer*>(self);
        if (w->out.size() + len > w->fail_after)
            return 1;
        w->out.append(static_cast<const char*>(buf), len);
        return 0;
    }
};

// Compressing through callbacks must give the very bytes of the buffer form, however the reader
// cuts its pieces and whether one thread works or four. Expanding those bytes, again in random
// pieces, must bring back the input.
TEST(CApiCallbacks, CompressAndExpandInPiecesAsTheBufferFormsDo)
{
    for (int threads : {1, 4}) {
        kelb_compressor* c = kelb_compressor_create(threads);
        kelb_expander* e = kelb_expander_create(threads);
        // The empty input, a single byte, a middling size, and 6 MiB, which at 70,000 bytes a
        // piece or less takes at least 90 reads.
        for (size_t len : {size_t{0}, size_t{1}, size_t{100000}, size_t{6} << 20}) {
            piece_reader in;
            in.data = sample(len, static_cast<unsigned>(len));
            string_writer out;
            kelb_file_info info;
            ASSERT_EQ(kelb_compress_cb(c, piece_reader::read, piece_reader::rewind, &in, "cb.txt", 0,
                                       string_writer::write, &out, &info),
                      KELB_OK)
                << kelb_compressor_last_error(c)->reason;
            EXPECT_EQ(out.out, packed(c, in.data, "cb.txt")) << len;
            EXPECT_STREQ(info.stored_name, "cb.txt");
            EXPECT_EQ(info.original_size, len);
            EXPECT_EQ(info.compressed_size, out.out.size());

            piece_reader back;
            back.data = out.out;
            string_writer plain;
            ASSERT_EQ(kelb_expand_cb(e, piece_reader::read, &back, string_writer::write, &plain, &info), KELB_OK)
                << kelb_expander_last_error(e)->reason;
            EXPECT_EQ(plain.out, in.data) << len;
            EXPECT_STREQ(info.stored_name, "cb.txt");
            EXPECT_EQ(info.original_size, len);
        }
        kelb_compressor_free(c);
        kelb_expander_free(e);
    }
}

// Compression reads its input twice: pass 0 counts the bytes, then comes the rewind, and pass 1
// encodes. The cases break each of these steps and the output in turn, and all must end in
// KELB_IO_ERROR.
TEST(CApiCallbacks, FailuresOfTheCallerAreIoErrorsWithTheirReason)
{
    contexts x;
    const std::string text = sample(300000, 3);
    struct case_ {
        const char* what;
        // Arms one fault on a fresh reader and writer. The lambdas capture nothing, so they
        // convert to this plain function pointer.
        void (*set)(piece_reader&, string_writer&);
        const char* reason;
    };
    const case_ cases[] = {
        {"read fails while counting", [](piece_reader& r, string_writer&) { r.fail_pass = 0, r.fail_after = 1000; },
         "the read callback failed"},
        {"read fails while encoding", [](piece_reader& r, string_writer&) { r.fail_pass = 1, r.fail_after = 1000; },
         "the read callback failed"},
        {"rewind fails", [](piece_reader& r, string_writer&) { r.fail_rewind = true; }, "the rewind callback failed"},
        {"write fails", [](piece_reader&, string_writer& w) { w.fail_after = 10000; }, "the write callback failed"},
        {"second pass longer",
         [](piece_reader& r, string_writer&) { r.other_second = true, r.second = r.data + "x"; },
         "the input gave more bytes the second time than the 300,000 it gave the first"},
        {"second pass shorter",
         [](piece_reader& r, string_writer&) { r.other_second = true, r.second = r.data.substr(1); }, nullptr},
    };
    for (const auto& k : cases) {
        piece_reader in;
        in.data = text;
        string_writer out;
        k.set(in, out);
        EXPECT_EQ(kelb_compress_cb(x.c, piece_reader::read, piece_reader::rewind, &in, "t", 0, string_writer::write,
                                   &out, nullptr),
                  KELB_IO_ERROR)
            << k.what;
        const kelb_error* why = kelb_compressor_last_error(x.c);
        EXPECT_EQ(why->code, KELB_IO_ERROR) << k.what;
        // A null reason stands for a case where only the code is checked: the second pass that is
        // one byte short.
        if (k.reason != nullptr) {
            EXPECT_STREQ(why->reason, k.reason) << k.what;
        }
        // Callback jobs work on no named file, so the error has none to give.
        EXPECT_STREQ(why->file, "") << k.what;
    }

    // Expansion takes no rewind callback and reads its input once, so its read failure is set on
    // pass 0.
    const std::string kel = packed(x.c, text, "t");
    piece_reader in;
    in.data = kel;
    string_writer out;
    out.fail_after = 1000;
    EXPECT_EQ(kelb_expand_cb(x.e, piece_reader::read, &in, string_writer::write, &out, nullptr), KELB_IO_ERROR);
    EXPECT_STREQ(kelb_expander_last_error(x.e)->reason, "the write callback failed");
    in = piece_reader{};
    in.data = kel;
    in.fail_after = 100;
    in.fail_pass = 0;
    out = string_writer{};
    EXPECT_EQ(kelb_expand_cb(x.e, piece_reader::read, &in, string_writer::write, &out, nullptr), KELB_IO_ERROR);
    EXPECT_STREQ(kelb_expander_last_error(x.e)->reason, "the read callback failed");

    // The file's own faults, as the buffer form reports them.
    const struct {
        // Half a file runs out of input and is an I/O error; "Kex" spoils the third byte of the
        // magic and is a bad format. Both forms of expansion must agree on the code.
        std::string bytes;
        int code;
    } damaged[] = {{kel.substr(0, kel.size() / 2), KELB_IO_ERROR}, {"Kex" + kel.substr(3), KELB_BAD_FORMAT}};
    for (const auto& d : damaged) {
        in = piece_reader{};
        in.data = d.bytes;
        out = string_writer{};
        EXPECT_EQ(kelb_expand_cb(x.e, piece_reader::read, &in, string_writer::write, &out, nullptr), d.code);
        void* whole = nullptr;
        size_t len = 0;
        EXPECT_EQ(kelb_expand_alloc(x.e, d.bytes.data(), d.bytes.size(), &whole, &len), d.code);
    }

    // Arguments that are refused as such: a null read callback, an empty stored name, style 4 (0
    // to 3 are accepted), a null write callback and a null context.
    EXPECT_EQ(kelb_compress_cb(x.c, nullptr, piece_reader::rewind, &in, "t", 0, string_writer::write, &out, nullptr),
              KELB_BAD_ARGS);
    EXPECT_EQ(kelb_compress_cb(x.c, piece_reader::read, piece_reader::rewind, &in, "", 0, string_writer::write, &out,
                               nullptr),
              KELB_BAD_ARGS);
    EXPECT_EQ(kelb_compress_cb(x.c, piece_reader::read, piece_reader::rewind, &in, "t", 4, string_writer::write, &out,
                               nullptr),
              KELB_BAD_ARGS);
    EXPECT_EQ(kelb_expand_cb(x.e, piece_reader::read, &in, nullptr, &out, nullptr), KELB_BAD_ARGS);
    EXPECT_EQ(kelb_expand_cb(nullptr, piece_reader::read, &in, string_writer::write, &out, nullptr), KELB_BAD_ARGS);
}

// ---- descriptors -------------------------------------------------------------

#ifndef _WIN32

// Reads everything from fd on a thread of its own, until the writer closes.
struct drain {
    // Declared before t, and so built before the thread that appends to it starts. The thread
    // keeps a pointer to this object, which therefore has to stay in place until wait() has joined
    // it.
    std::string got;
    std::thread t;
    explicit drain(int fd)
        : t([this, fd] {
              char buf[65536];
              ssize_t n;
              // On a pipe, read gives 0 only when every write end is closed; until then it waits
              // for more. The thread owns fd and closes it itself, so the caller must not.
              while ((n = ::read(fd, buf, sizeof buf)) > 0)
                  got.append(buf, static_cast<size_t>(n));
              ::close(fd);
          })
    {
    }
    std::string wait()
    {
        // To be called once, after the write end is closed: before that the join would not return.
        // It also has to come before got is read, as the thread may still be appending.
        t.join();
        return got;
    }
};

// A pipe or socket may take only part of what it is offered, so the rest is offered again from at.
// A failed assertion leaves this function only; the calling test or thread goes on.
void write_all(int fd, const std::string& s)
{
    size_t at = 0;
    while (at < s.size()) {
        const ssize_t n = ::write(fd, s.data() + at, s.size() - at);
        ASSERT_GT(n, 0);
        at += static_cast<size_t>(n);
    }
}

TEST(CApiDescriptors, CompressAFileFromItsPositionIntoAPipe)
{
    temp_cwd cwd;
    contexts x;
    const std::string text = sample(5u << 20, 4);
    write_file("in.bin", "skipped" + text);
    const int in = ::open("in.bin", O_RDONLY);
    ASSERT_GE(in, 0);
    // Steps over the 7 bytes of "skipped"; the job has to start from here and, for its second
    // pass, return here and not to the start of the file.
    ASSERT_EQ(::lseek(in, 7, SEEK_SET), 7);
    int p[2];
    ASSERT_EQ(::pipe(p), 0);
    // The reader has to run before the job starts: a pipe holds a limited amount, and with nobody
    // emptying it the job would block in its write.
    drain reader(p[0]);
    kelb_file_info info;
    EXPECT_EQ(kelb_compress_fd(x.c, in, "in.txt", 3, p[1], &info), KELB_OK) << kelb_compressor_last_error(x.c)->reason;
    ::close(p[1]);
    // The write end is closed just above, which is what lets the reader's thread finish and wait()
    // return.
    EXPECT_EQ(reader.wait(), packed(x.c, text, "in.txt", 3));
    EXPECT_EQ(info.original_size, text.size());
    EXPECT_STREQ(info.output_name, "");
    // Left at its end, as read() would leave it.
    EXPECT_EQ(::lseek(in, 0, SEEK_CUR), static_cast<off_t>(text.size() + 7));
    ::close(in);
}

// Two passes need an input that can be rewound, which a pipe cannot be. The job has to find that
// out before its first write, so out.kel stays empty.
TEST(CApiDescriptors, CompressRefusesAPipeBeforeWritingAnything)
{
    temp_cwd cwd;
    contexts x;
    int p[2];
    ASSERT_EQ(::pipe(p), 0);
    // Few enough bytes to fit in the pipe's own buffer, so no reading thread is needed.
    write_all(p[1], "some input");
    ::close(p[1]);
    const int out = ::open("out.kel", O_WRONLY | O_CREAT | O_TRUNC, 0644);
    EXPECT_EQ(kelb_compress_fd(x.c, p[0], "x", 0, out, nullptr), KELB_IO_ERROR);
    EXPECT_NE(std::string(kelb_compressor_last_error(x.c)->reason).find("cannot seek"), std::string::npos);
    EXPECT_EQ(read_file("out.kel"), "");
    EXPECT_EQ(kelb_compress_fd(x.c, -1, "x", 0, out, nullptr), KELB_BAD_ARGS);
    EXPECT_EQ(kelb_compress_fd(x.c, p[0], "x", 0, -1, nullptr), KELB_BAD_ARGS);
    EXPECT_EQ(kelb_expand_fd(x.e, -1, out, nullptr), KELB_BAD_ARGS);
    ::close(out);
    ::close(p[0]);
}

// A peer that sends the file and keeps the connection open: the expansion
// ends with the file, without waiting for the peer to close.
TEST(CApiDescriptors, ExpandFromASocketWhosePeerStaysAndFromAPipeIntoAPipe)
{
    temp_cwd cwd;
    contexts x;
    const std::string text = sample(700000, 5);
    const std::string kel = packed(x.c, text, "s.txt");

    int sv[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    // Sends from a thread of its own, as the socket's buffer may fill before the expansion has
    // read enough. It leaves sv[1] open, so an expansion that waited for the end of the stream
    // would hang here.
    std::thread peer([&] { write_all(sv[1], kel); });
    const int out = ::open("out.txt", O_WRONLY | O_CREAT | O_TRUNC, 0644);
    kelb_file_info info;
    EXPECT_EQ(kelb_expand_fd(x.e, sv[0], out, &info), KELB_OK) << kelb_expander_last_error(x.e)->reason;
    peer.join();
    ::close(out);
    ::close(sv[0]);
    ::close(sv[1]);
    EXPECT_EQ(read_file("out.txt"), text);
    EXPECT_STREQ(info.stored_name, "s.txt");
    EXPECT_EQ(info.original_size, text.size());

    int in_pipe[2], out_pipe[2];
    ASSERT_EQ(::pipe(in_pipe), 0);
    ASSERT_EQ(::pipe(out_pipe), 0);
    // With a pipe on both sides the job needs a feeder and a reader at once; if either ran in this
    // thread, before or after the job, a full pipe could block everything.
    std::thread feeder([&] {
        write_all(in_pipe[1], kel);
        ::close(in_pipe[1]);
    });
    drain reader(out_pipe[0]);
    EXPECT_EQ(kelb_expand_fd(x.e, in_pipe[0], out_pipe[1], nullptr), KELB_OK);
    ::close(out_pipe[1]);
    feeder.join();
    ::close(in_pipe[0]);
    EXPECT_EQ(reader.wait(), text);

    // Cut short where the peer closes.
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    // Here the close matters: the expansion still expects the last 10 bytes, and only the closed
    // end turns its waiting read into an end of input.
    std::thread cutter([&] {
        write_all(sv[1], kel.substr(0, kel.size() - 10));
        ::close(sv[1]);
    });
    const int sink = ::open("cut.txt", O_WRONLY | O_CREAT | O_TRUNC, 0644);
    EXPECT_EQ(kelb_expand_fd(x.e, sv[0], sink, nullptr), KELB_IO_ERROR);
    cutter.join();
    ::close(sink);
    ::close(sv[0]);
}

TEST(CApiDescriptors, AWriteThatFailsIsAnIoErrorWithTheSystemsCause)
{
    temp_cwd cwd;
    contexts x;
    write_file("in.bin", sample(100000, 6));
    const int in = ::open("in.bin", O_RDONLY);
    const int ro = ::open("in.bin", O_RDONLY); // takes no write
    EXPECT_EQ(kelb_compress_fd(x.c, in, "x", 0, ro, nullptr), KELB_IO_ERROR);
    // Writing to a descriptor opened for reading only sets EBADF, which must reach the caller
    // unchanged.
    EXPECT_EQ(kelb_compressor_last_error(x.c)->system_error, EBADF);
    ::close(in);
    ::close(ro);
}

#endif // !_WIN32

// ---- cancel ------------------------------------------------------------------

// Stops the job at its n-th call and counts the calls.
struct stopper {
    // With stop_at 2 the first call raises calls to 1 and returns 0, the second raises it to 2 and
    // returns 1, and a third would find calls at 2 already and count as after the stop. The
    // counters are plain ints, so they are right only if calls come one at a time.
    int stop_at;
    int calls = 0;
    int calls_after_stop = 0;
    static int call(void* self, unsigned long long, unsigned long long)
    {
        auto* s = static_cast<stopper*>(self);
        if (s->calls >= s->stop_at)
            ++s->calls_after_stop;
        return ++s->calls >= s->stop_at ? 1 : 0;
    }
};

// The calls a job makes when it is let go on: the stops are taken from
// these (on one thread their number is fixed; on more it varies with the
// workers, so only the first calls are certain).
template <class Job>
int calls_of(Job&& job)
{
    // A bound no job here comes near, so the callback returns 0 each time and the job runs to its
    // end.
    stopper never{1 << 30};
    // EXPECT and not ASSERT: a fatal assertion returns without a value, which a function returning
    // int does not allow.
    EXPECT_EQ(job(&never), KELB_OK);
    return never.calls;
}

TEST(CApiCancel, AFileJobStoppedAtAnyCallLeavesTheFolderAsItWas)
{
    temp_cwd cwd;
    const std::string text = sample(6u << 20, 8);
    write_file("big.txt", text);
    for (int threads : {1, 4}) {
        kelb_compressor* c = kelb_compressor_create(threads);
        kelb_expander* e = kelb_expander_create(threads);
        // Input for the expansions, kept apart from big.kel, which the compressions write and
        // which is later overwritten with text that is no archive.
        ASSERT_EQ(kelb_compress_file(c, "big.txt", "keep.kel", 0, nullptr), KELB_OK);
        // Sets its stopper before every run, as the context still holds the pointer from the run
        // before, whose stopper may be gone by then.
        const auto compress = [&](stopper* s) {
            kelb_compressor_set_progress_cancel(c, stopper::call, s);
            return kelb_compress_file(c, "big.txt", "big.kel", 0, nullptr);
        };
        const auto expand = [&](stopper* s) {
            kelb_expander_set_progress_cancel(e, stopper::call, s);
            return kelb_expand_file(e, "keep.kel", nullptr);
        };
        const int compress_calls = calls_of(compress);
        const int expand_calls = calls_of(expand);
        // The minimums keep the stops below in range: with 4 calls, compress_calls / 4 is 1, the
        // first call; with fewer it would be 0, a call that does not exist.
        ASSERT_GE(compress_calls, 4);
        ASSERT_GE(expand_calls, 3);
        // The two measuring runs finished and changed the folder, so it is set up again before the
        // snapshot: an older big.kel that a stopped job must not replace, and no big.bak left from
        // restoring over big.txt.
        write_file("big.kel", "an older archive");
        std::remove("big.bak");
        const auto before = snapshot(".");
        struct stop {
            const char* job;
            int at;
        };
        // The first call, one in the counting pass and the last before the
        // job is done; on many threads, the first two.
        std::vector<stop> stops = {{"compress", 1}, {"compress", 2}, {"expand", 1}, {"expand", 2}};
        if (threads == 1)
            stops.insert(stops.end(), {{"compress", compress_calls / 4}, {"compress", compress_calls - 1},
                                       {"expand", expand_calls - 1}});
        for (const stop& at : stops) {
            SCOPED_TRACE(std::string(at.job) + " stopped at call " + std::to_string(at.at) + " of " +
                         std::to_string(at.job[0] == 'c' ? compress_calls : expand_calls) + ", threads " +
                         std::to_string(threads));
            stopper s{at.at};
            const bool packing = at.job[0] == 'c';
            EXPECT_EQ(packing ? compress(&s) : expand(&s), KELB_CANCELLED);
            // The job must end at the very call that asked for it, even when other workers are
            // still busy.
            EXPECT_EQ(s.calls, at.at);
            EXPECT_EQ(s.calls_after_stop, 0);
            const kelb_error* why = packing ? kelb_compressor_last_error(c) : kelb_expander_last_error(e);
            EXPECT_EQ(why->code, KELB_CANCELLED);
            EXPECT_STREQ(why->reason, "stopped by the progress callback");
            // big.kel still the older archive, big.txt kept, no big.bak.
            EXPECT_EQ(snapshot("."), before);
        }
        // Leaves big.txt alone in the folder, so the round with four threads starts as the first
        // one did.
        std::remove("keep.kel");
        std::remove("big.kel");
        kelb_compressor_free(c);
        kelb_expander_free(e);
    }
}

TEST(CApiCancel, CallbackJobsStopToo)
{
    contexts x;
    piece_reader in;
    in.data = sample(5u << 20, 9);
    string_writer out;
    stopper s{2};
    kelb_compressor_set_progress_cancel(x.c, stopper::call, &s);
    EXPECT_EQ(kelb_compress_cb(x.c, piece_reader::read, piece_reader::rewind, &in, "t", 0, string_writer::write,
                               &out, nullptr),
              KELB_CANCELLED);
    EXPECT_EQ(s.calls, 2);

    // Taken off before packed uses the same compressor: s has reached its stop already and would
    // end that job at its first call.
    kelb_compressor_set_progress(x.c, nullptr, nullptr);
    const std::string kel = packed(x.c, in.data, "t");
    piece_reader back;
    back.data = kel;
    stopper t{1};
    kelb_expander_set_progress_cancel(x.e, stopper::call, &t);
    out = string_writer{};
    EXPECT_EQ(kelb_expand_cb(x.e, piece_reader::read, &back, string_writer::write, &out, nullptr), KELB_CANCELLED);
    EXPECT_EQ(t.calls, 1);
    // Pieces already handed to the caller cannot be taken back, so some output may be there; the
    // check is only that the text was not delivered whole.
    EXPECT_LT(out.out.size(), in.data.size());
}

} // namespace
