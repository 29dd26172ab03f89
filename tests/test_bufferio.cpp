// Tests of the bit stream: bit order and padding of write passes, block
// write-out, cut-short bytes and exhaustion of read passes, where a read
// pass leaves its stream, pass-state errors and stream failures.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <vector>

#include "bufferio.h"
#include "result.h"
#include "test_support.h"

using namespace kelb;

namespace {

using bytes = std::vector<uint8_t>;

// A stream whose reads and writes can be made to fail, to reach the failure
// paths of the module. Unbuffered, so each fread or fwrite of the module
// reaches the functions below directly.
struct faulty_file {
    // pos moves with reads and seeks and never passes the end of data; writes append to data and
    // leave pos alone.
    bytes data;
    size_t pos = 0;
    int read_failures = 0;  // this many reads fail before reads work again
    bool fail_writes = false;

    // Follows the contract of fopencookie: -1 with errno set is an error, 0 means end of file, and
    // a count below size is a short read.
    static ssize_t read(void* cookie, char* buf, size_t size)
    {
        auto* f = static_cast<faulty_file*>(cookie);
        if (f->read_failures > 0) {
            --f->read_failures;
            errno = EIO;
            return -1;
        }
        // seek accepts only places from 0 to the end of data, so this subtraction cannot wrap
        // around. At the end n is 0, which stdio takes as end of file.
        const size_t n = std::min(size, f->data.size() - f->pos);
        std::memcpy(buf, f->data.data() + f->pos, n);
        f->pos += n;
        return static_cast<ssize_t>(n);
    }
    static ssize_t write(void* cookie, const char* buf, size_t size)
    {
        auto* f = static_cast<faulty_file*>(cookie);
        if (f->fail_writes) {
            errno = ENOSPC;
            // A cookie's write function reports an error by returning 0; a negative count is not
            // allowed there, unlike in read.
            return 0;
        }
        f->data.insert(f->data.end(), buf, buf + size);
        return static_cast<ssize_t>(size);
    }
    static int seek(void* cookie, off64_t* offset, int whence)
    {
        auto* f = static_cast<faulty_file*>(cookie);
        const off64_t base = whence == SEEK_SET ? 0
                           : whence == SEEK_CUR ? static_cast<off64_t>(f->pos)
                                                : static_cast<off64_t>(f->data.size());
        // A target before the start or past the end is refused and pos stays as it was. On success
        // the new place also has to be stored through offset, since stdio takes its position from
        // there.
        const off64_t to = base + *offset;
        if (to < 0 || to > static_cast<off64_t>(f->data.size()))
            return -1;
        f->pos = static_cast<size_t>(to);
        *offset = to;
        return 0;
    }
};

class BitStream : public ::testing::Test {
protected:
    // The order matters. Writes are made to work again first, because fclose may still push
    // buffered bytes into a faulty_file, and the states are deleted last, because the streams use
    // them until they are closed.
    void TearDown() override
    {
        for (faulty_file* f : faulty_)
            f->fail_writes = false;
        for (FILE* f : files_)
            std::fclose(f);
        for (faulty_file* f : faulty_)
            delete f;
    }

    // A real temporary file holding content, positioned at start.
    FILE* file_with(const bytes& content, long start = 0)
    {
        // The fixture closes the stream in TearDown, so a test must not close it itself. The seek
        // to start also makes the switch from writing to reading legal, which C requires on a
        // stream opened for both.
        FILE* f = kelb::test::temp_stream();
        EXPECT_NE(f, nullptr);
        if (!content.empty()) {
            EXPECT_EQ(std::fwrite(content.data(), 1, content.size(), f), content.size());
        }
        EXPECT_EQ(std::fseek(f, start, SEEK_SET), 0);
        files_.push_back(f);
        return f;
    }

    // Hands the state back through the reference, so that a test can switch failures on and off
    // while the stream is in use. The fixture owns both the state and the stream.
    FILE* faulty(faulty_file*& state, const char* open_mode)
    {
        state = new faulty_file;
        faulty_.push_back(state);
#ifdef KELB_NO_COOKIE_STREAMS
        static_cast<void>(open_mode);
        FILE* f = nullptr; // the tests that would use it skip themselves
        return f;
#else
        // No close function is given: fclose leaves the state alone, and TearDown deletes it.
        cookie_io_functions_t io{faulty_file::read, faulty_file::write,
                                 faulty_file::seek, nullptr};
        FILE* f = fopencookie(state, open_mode, io);
#endif
        EXPECT_NE(f, nullptr);
        // Has to come before the first read or write on the stream, the only time setvbuf may be
        // called.
        std::setvbuf(f, nullptr, _IONBF, 0);
        files_.push_back(f);
        return f;
    }

    // Reads the stream from its start and leaves it at its end, so a test that cares about the
    // position must ask for it first. c is an int so that a byte of 0xFF stays distinct from EOF.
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

    // The bytes start 11, 48, 85 and go on in steps of 37 modulo 256. As 37 is odd, 256 bytes in a
    // row hold each value once, so a byte that is lost, doubled or shifted by one shows up.
    static bytes pattern(size_t n)
    {
        bytes b(n);
        for (size_t i = 0; i < n; ++i)
            b[i] = static_cast<uint8_t>(i * 37 + 11);
        return b;
    }

    // Each test has its own bit stream, as each job does.
    bit_stream bits;

private:
    // Raw pointers that the fixture owns; TearDown releases them in the order it needs.
    std::vector<FILE*> files_;
    std::vector<faulty_file*> faulty_;
};

// count matters only to 'w'; the other two kinds ignore it.
struct put_op {
    char kind;  // 'b' bio_put_bit, 'B' bio_put_byte, 'w' bio_write_bits
    int value;
    int count = 0;
};

struct write_case {
    const char* what;
    std::vector<put_op> ops;
    bytes out;
};

TEST_F(BitStream, WritePassPacksMostSignificantFirstAndPadsWithZeros)
{
    const std::vector<put_op> six_ones(6, put_op{'b', 1});
    std::vector<put_op> six_then_three = six_ones;
    // The value 5 in 3 bits is 101. Its first two bits fill the byte of six ones to 11111110, and
    // the last one starts the next byte: 0xFE, 0x80.
    six_then_three.push_back({'w', 5, 3});

    // The first bit put becomes the top bit of a byte. For the straddling byte, a 1 followed by
    // 0xAB (10101011) gives 11010101 and a lone 1, which is padded to 10000000: 0xD5, 0x80.
    const write_case cases[] = {
        {"bits 1,0,1", {{'b', 1}, {'b', 0}, {'b', 1}}, {0xA0}},
        {"a byte straddling two", {{'b', 1}, {'B', 0xAB}}, {0xD5, 0x80}},
        {"six bits then write_bits 5/3", six_then_three, {0xFE, 0x80}},
        {"only the low bit and low 8 bits count", {{'b', 2}, {'B', 0x1AB}}, {0x55, 0x80}},
        {"nothing put", {}, {}},
        {"write_bits of count 0", {{'w', 0xFF, 0}}, {}},
        {"write_bits 15 after one bit", {{'b', 0}, {'w', 0x7FFF, 15}}, {0x7F, 0xFF}},
        {"write_bits 16 on a boundary", {{'w', 0xABCD, 16}}, {0xAB, 0xCD}},
        {"write_bits within a byte", {{'b', 1}, {'w', 0x2, 2}, {'w', 0x1F, 5}}, {0xDF}},
        {"aligned bytes", {{'B', 0x12}, {'B', 0x34}}, {0x12, 0x34}},
    };
    for (const write_case& c : cases) {
        SCOPED_TRACE(c.what);
        // Each case has a new file but the same bit stream, so bits left over from one pass would
        // show up in the output of the next.
        FILE* f = file_with({});
        ASSERT_EQ(bits.bio_set_mode(f, BIO_WRITE), RC_OK);
        for (const put_op& op : c.ops) {
            const int r = op.kind == 'b'   ? bits.bio_put_bit(op.value)
                          : op.kind == 'B' ? bits.bio_put_byte(op.value)
                                           : bits.bio_write_bits(op.value, op.count);
            EXPECT_EQ(r, 1);
        }
        ASSERT_EQ(bits.bio_set_mode(f, BIO_WRITE_END), RC_OK);
        EXPECT_EQ(contents(f), c.out);
    }
}

TEST_F(BitStream, FullBufferGoesOutAsOneBlockWhenItsLastByteCompletes)
{
    // The case with an extra 0 bit tells padding by count from padding by value: a started byte
    // must go out even if its bits are all 0.
    struct {
        const char* what;
        int extra_bit;  // -1: none
        bytes tail;
    } const cases[] = {
        {"exactly one block", -1, {}},
        {"one more 1 bit", 1, {0x80}},
        {"one more 0 bit", 0, {0x00}},
    };
    const bytes block = pattern(BIO_BUF_SIZE);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        FILE* f = file_with({});
        ASSERT_EQ(bits.bio_set_mode(f, BIO_WRITE), RC_OK);
        for (int i = 0; i + 1 < BIO_BUF_SIZE; ++i)
            ASSERT_EQ(bits.bio_put_byte(block[i]), 1);
        // The last byte is put in two parts, its upper seven bits here and its lowest bit below,
        // so that the block is one bit short of full when the position is checked.
        ASSERT_EQ(bits.bio_write_bits(block.back() >> 1, 7), 1);
        EXPECT_EQ(std::ftell(f), 0) << "nothing goes out before the block is full";
        ASSERT_EQ(bits.bio_put_bit(block.back() & 1), 1);
        // The block goes out with the bit that completes it and does not wait for the next put.
        // ftell counts bytes still held by stdio too, so no flush is needed to see it.
        EXPECT_EQ(std::ftell(f), BIO_BUF_SIZE);
        if (c.extra_bit >= 0) {
            ASSERT_EQ(bits.bio_put_bit(c.extra_bit), 1);
        }
        ASSERT_EQ(bits.bio_set_mode(f, BIO_WRITE_END), RC_OK);
        bytes want = block;
        want.insert(want.end(), c.tail.begin(), c.tail.end());
        EXPECT_EQ(contents(f), want);
    }
}

TEST_F(BitStream, PassesFollowOneAnotherOnByteBoundaries)
{
    FILE* f = file_with({});
    ASSERT_EQ(bits.bio_set_mode(f, BIO_WRITE), RC_OK);
    ASSERT_EQ(bits.bio_put_bit(1), 1);
    ASSERT_EQ(bits.bio_set_mode(f, BIO_WRITE_END), RC_OK);
    // Ending the pass padded its single bit to a whole byte and handed it to the stream, so an
    // ordinary write may follow directly and lands behind it.
    ASSERT_EQ(std::fputc(0x5A, f), 0x5A);
    ASSERT_EQ(bits.bio_set_mode(f, BIO_WRITE), RC_OK);
    ASSERT_EQ(bits.bio_write_bits(0x5, 3), 1);
    ASSERT_EQ(bits.bio_set_mode(f, BIO_WRITE_END), RC_OK);
    EXPECT_EQ(contents(f), (bytes{0x80, 0x5A, 0xA0}));

    // Read back the same way: a pass, a plain read, a pass.
    std::rewind(f);
    ASSERT_EQ(bits.bio_set_mode(f, BIO_READ), RC_OK);
    EXPECT_EQ(bits.bio_get_bit(), 1);
    ASSERT_EQ(bits.bio_set_mode(f, BIO_READ_END), RC_OK);
    // The read pass may have fetched the whole file into its buffer. Ending it has to move the
    // stream back to just after the one byte it used, or this read would miss 0x5A.
    EXPECT_EQ(std::fgetc(f), 0x5A);
    ASSERT_EQ(bits.bio_set_mode(f, BIO_READ), RC_OK);
    EXPECT_EQ(bits.bio_get_byte(), 0xA0);
    EXPECT_EQ(bits.bio_get_bit(), -1);
    ASSERT_EQ(bits.bio_set_mode(f, BIO_READ_END), RC_OK);
}

// A result from 0 to 255 is a whole byte and -1 means that nothing is left. A byte cut short by
// the end of the data is n * 256 + bits, with n from 1 to 7 the number of bits it has, so it is
// above 255.
struct get_op {
    char kind;  // 'b' bio_get_bit, 'B' bio_get_byte
    int result;
};

TEST_F(BitStream, ReadPassGivesBitsBytesCutShortBytesThenNothing)
{
    // In the first case 0xD5, 0x80 is 11010101 10000000. One bit is taken, the next eight are
    // 10101011 = 0xAB, and the seven zeros left give 7 * 256 + 0 = 1792, which a plain 0 could not
    // be told from. In the second, three bits leave 11111, so the result is 5 * 256 + 31 = 1311.
    struct {
        const char* what;
        bytes in;
        std::vector<get_op> ops;
    } const cases[] = {
        {"D5 80", {0xD5, 0x80},
         {{'b', 1}, {'B', 0xAB}, {'B', 7 * 256 + 0}, {'b', -1}, {'B', -1}}},
        {"FF", {0xFF}, {{'b', 1}, {'b', 1}, {'b', 1}, {'B', 5 * 256 + 31}, {'B', -1}, {'b', -1}}},
        {"one bit left", {0x01}, {{'b', 0}, {'b', 0}, {'b', 0}, {'b', 0}, {'b', 0}, {'b', 0},
                                  {'b', 0}, {'B', 1 * 256 + 1}, {'b', -1}}},
        {"aligned bytes", {0x12, 0x34}, {{'B', 0x12}, {'B', 0x34}, {'B', -1}, {'b', -1}}},
        {"no bytes", {}, {{'b', -1}, {'B', -1}, {'b', -1}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        FILE* f = file_with(c.in);
        ASSERT_EQ(bits.bio_set_mode(f, BIO_READ), RC_OK);
        for (const get_op& op : c.ops)
            EXPECT_EQ(op.kind == 'b' ? bits.bio_get_bit() : bits.bio_get_byte(), op.result);
        ASSERT_EQ(bits.bio_set_mode(f, BIO_READ_END), RC_OK);
        EXPECT_EQ(std::ftell(f), static_cast<long>(c.in.size()));
    }
}

TEST_F(BitStream, ByteStraddlingTwoBlocksFetchesTheSecond)
{
    // One bit, then bytes shifted by one: the 2048th byte takes 7 bits from
    // the first block and 1 from the second, the next one is cut short.
    const bytes in = pattern(BIO_BUF_SIZE + 1);
    FILE* f = file_with(in);
    ASSERT_EQ(bits.bio_set_mode(f, BIO_READ), RC_OK);
    ASSERT_EQ(bits.bio_get_bit(), in[0] >> 7);
    for (size_t i = 0; i < BIO_BUF_SIZE; ++i) {
        // Seven bits of one input byte followed by the top bit of the next. For i = 0 the bytes
        // are 0x0B and 0x30, which gives 0x16. In the last round in[i + 1] is the final byte of
        // the input.
        const int want = ((in[i] << 1) | (in[i + 1] >> 7)) & 0xFF;
        ASSERT_EQ(bits.bio_get_byte(), want) << "byte " << i;
    }
    // The last byte is 0x0B and its top bit is already used, so seven bits remain: 7 * 256 + 11 =
    // 1803.
    EXPECT_EQ(bits.bio_get_byte(), 7 * 256 + (in.back() & 0x7F));
    EXPECT_EQ(bits.bio_get_bit(), -1);
    ASSERT_EQ(bits.bio_set_mode(f, BIO_READ_END), RC_OK);
    EXPECT_EQ(std::ftell(f), static_cast<long>(in.size()));
}

TEST_F(BitStream, EndedReadPassLeavesStreamAfterLastByteTouched)
{
    // The end is the start plus the bits read, rounded up to whole bytes, but at most the length.
    // Three bits from offset 4 end at 5; 81 bits asked of 10 bytes end at 10, the last call giving
    // -1. The rows around 2048 bytes check both sides of a block boundary, where a further block
    // may or may not have been fetched.
    struct {
        const char* what;
        size_t length;
        long start;
        size_t bits;  // bio_get_bit calls; those beyond the data give -1
        long end;
    } const cases[] = {
        {"3 bits of 10 bytes", 10, 0, 3, 1},
        {"3 bits from offset 4", 10, 4, 3, 5},
        {"a whole byte", 10, 0, 8, 1},
        {"no bit", 10, 0, 0, 0},
        {"no bit from offset 4", 10, 4, 0, 4},
        {"all of a short stream", 10, 0, 81, 10},
        {"exactly one block of a longer stream", 3000, 0, 2048 * 8, 2048},
        {"one bit into the second block", 3000, 0, 2048 * 8 + 1, 2049},
        {"to the end of a longer stream", 3000, 0, 3000 * 8 + 1, 3000},
        {"to the end of exactly one block", 2048, 0, 2048 * 8 + 1, 2048},
        {"a stream with nothing left", 10, 10, 1, 10},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const bytes in = pattern(c.length);
        FILE* f = file_with(in, c.start);
        ASSERT_EQ(bits.bio_set_mode(f, BIO_READ), RC_OK);
        const size_t available = (c.length - static_cast<size_t>(c.start)) * 8;
        for (size_t i = 0; i < c.bits; ++i) {
            const int bit = bits.bio_get_bit();
            if (i < available) {
                const size_t at = static_cast<size_t>(c.start) + i / 8;
                // i / 8 selects the byte and 7 - i % 8 the bit in it, counted down from the top: i
                // = 0 is bit 7 and i = 9 is bit 6 of the second byte.
                ASSERT_EQ(bit, (in[at] >> (7 - i % 8)) & 1) << "bit " << i;
            } else {
                ASSERT_EQ(bit, -1) << "bit " << i;
            }
        }
        ASSERT_EQ(bits.bio_set_mode(f, BIO_READ_END), RC_OK);
        EXPECT_EQ(std::ftell(f), c.end);
        // The next plain reader sees the byte at that place.
        const int next = std::fgetc(f);
        // Checks the position by use as well: the read gives the first byte the pass did not
        // touch, or EOF if it reached the end.
        EXPECT_EQ(next, c.end < static_cast<long>(c.length) ? in[c.end] : EOF);
    }
}

TEST_F(BitStream, PassStateErrorsLeaveTheOpenPassUsable)
{
    FILE* f = file_with({0xC3, 0x3C});

    // No pass open.
    EXPECT_EQ(bits.bio_get_bit(), -1);
    EXPECT_EQ(bits.bio_get_byte(), -1);
    EXPECT_EQ(bits.bio_put_bit(1), -1);
    EXPECT_EQ(bits.bio_put_byte(1), -1);
    EXPECT_EQ(bits.bio_write_bits(1, 1), -1);
    EXPECT_EQ(bits.bio_set_mode(f, BIO_READ_END), RC_FAILED);
    EXPECT_EQ(bits.bio_set_mode(f, BIO_WRITE_END), RC_FAILED);

    // A read pass refuses every other request and carries on.
    ASSERT_EQ(bits.bio_set_mode(f, BIO_READ), RC_OK);
    EXPECT_EQ(bits.bio_get_bit(), 1);
    EXPECT_EQ(bits.bio_set_mode(f, BIO_READ), RC_FAILED);
    EXPECT_EQ(bits.bio_set_mode(f, BIO_WRITE), RC_FAILED);
    EXPECT_EQ(bits.bio_set_mode(f, BIO_WRITE_END), RC_FAILED);
    EXPECT_EQ(bits.bio_put_bit(1), -1);
    EXPECT_EQ(bits.bio_put_byte(1), -1);
    EXPECT_EQ(bits.bio_write_bits(1, 1), -1);
    // The input bits are 11000011 00111100. After the first one, the next eight are 10000110 =
    // 0x86, which shows that the refused calls in between used up no bits.
    EXPECT_EQ(bits.bio_get_byte(), 0x86);
    ASSERT_EQ(bits.bio_set_mode(f, BIO_READ_END), RC_OK);
    // Nine bits were read, so the second byte counts as touched although seven of its bits are
    // unused.
    EXPECT_EQ(std::ftell(f), 2);

    // Likewise a write pass.
    FILE* g = file_with({});
    ASSERT_EQ(bits.bio_set_mode(g, BIO_WRITE), RC_OK);
    EXPECT_EQ(bits.bio_put_bit(1), 1);
    EXPECT_EQ(bits.bio_set_mode(g, BIO_WRITE), RC_FAILED);
    EXPECT_EQ(bits.bio_set_mode(g, BIO_READ), RC_FAILED);
    EXPECT_EQ(bits.bio_set_mode(g, BIO_READ_END), RC_FAILED);
    EXPECT_EQ(bits.bio_get_bit(), -1);
    EXPECT_EQ(bits.bio_get_byte(), -1);
    EXPECT_EQ(bits.bio_put_byte(0xFF), 1);
    ASSERT_EQ(bits.bio_set_mode(g, BIO_WRITE_END), RC_OK);
    // The 1 and the eight ones of 0xFF make nine ones: 0xFF, then 0x80 after padding. A bit
    // slipped in by a refused call would change these bytes.
    EXPECT_EQ(contents(g), (bytes{0xFF, 0x80}));

    // Ending twice fails the second time.
    EXPECT_EQ(bits.bio_set_mode(g, BIO_WRITE_END), RC_FAILED);
}

TEST_F(BitStream, ReadErrorGivesNoBitAndTheNextReadFetchesAgain)
{
#ifdef KELB_NO_COOKIE_STREAMS
    GTEST_SKIP() << KELB_NO_COOKIE_STREAMS;
#endif
    faulty_file* state = nullptr;
    FILE* f = faulty(state, "r");
    state->data = {0x80, 0x00};
    state->read_failures = 1;
    ASSERT_EQ(bits.bio_set_mode(f, BIO_READ), RC_OK);
    // A read error gives the same -1 as the end of the data. The difference is that it is not
    // remembered: the next call reads again and gets the top bit of 0x80.
    EXPECT_EQ(bits.bio_get_bit(), -1);
    EXPECT_EQ(bits.bio_get_bit(), 1);
    // The seven bits left of 0x80 and the first of the second byte are zeros, so this 0 is a real
    // byte and not a failure.
    EXPECT_EQ(bits.bio_get_byte(), 0x00);
    ASSERT_EQ(bits.bio_set_mode(f, BIO_READ_END), RC_OK);
}

TEST_F(BitStream, ReadPassWhoseSeekFailsStaysOpen)
{
#ifdef KELB_NO_COOKIE_STREAMS
    GTEST_SKIP() << KELB_NO_COOKIE_STREAMS;
#endif
    faulty_file* state = nullptr;
    FILE* f = faulty(state, "r");
    state->data = pattern(10);
    ASSERT_EQ(bits.bio_set_mode(f, BIO_READ), RC_OK);
    EXPECT_EQ(bits.bio_get_byte(), state->data[0]);
    // Give the end call a stream that cannot seek back over 9 bytes.
    FILE* empty = file_with({});
    // The first fetch took all 10 bytes and one was used, so the end call has to go back 9. It
    // seeks on the stream it is given, and in an empty file that would lead before the start.
    EXPECT_EQ(bits.bio_set_mode(empty, BIO_READ_END), RC_IO_ERROR);
    EXPECT_EQ(bits.bio_get_byte(), state->data[1]);
    ASSERT_EQ(bits.bio_set_mode(f, BIO_READ_END), RC_OK);
    // After two bytes used, the seek goes back over the eight unread ones, from 10 to 2.
    EXPECT_EQ(state->pos, 2u);
}

TEST_F(BitStream, FailedBlockWriteKeepsTheBlockForALaterWrite)
{
#ifdef KELB_NO_COOKIE_STREAMS
    GTEST_SKIP() << KELB_NO_COOKIE_STREAMS;
#endif
    faulty_file* state = nullptr;
    FILE* f = faulty(state, "w");
    const bytes block = pattern(BIO_BUF_SIZE);
    // Set before the pass begins, yet the puts that follow succeed: they only fill the buffer, and
    // the first write is tried when the block is full.
    state->fail_writes = true;
    ASSERT_EQ(bits.bio_set_mode(f, BIO_WRITE), RC_OK);
    for (int i = 0; i + 1 < BIO_BUF_SIZE; ++i)
        ASSERT_EQ(bits.bio_put_byte(block[i]), 1);
    // This -1 does not mean that the byte is lost. It is part of the kept block that goes out
    // later, so a caller that put it again would have it twice.
    EXPECT_EQ(bits.bio_put_byte(block.back()), -1);
    // Still failing: neither a further put nor the end gets through, and the
    // pass stays open.
    EXPECT_EQ(bits.bio_put_bit(1), -1);
    EXPECT_EQ(bits.bio_set_mode(f, BIO_WRITE_END), RC_IO_ERROR);
    // Once writes work, the kept block goes out untouched ahead of new bits.
    state->fail_writes = false;
    EXPECT_EQ(bits.bio_put_bit(1), 1);
    ASSERT_EQ(bits.bio_set_mode(f, BIO_WRITE_END), RC_OK);
    bytes want = block;
    // One byte with one bit set: only the put made after writes worked again counts. Had the bit
    // refused earlier been kept too, this byte would be 0xC0.
    want.push_back(0x80);
    EXPECT_EQ(state->data, want);
}

TEST_F(BitStream, FailedBlockWriteIsRepeatedWhenThePassEnds)
{
#ifdef KELB_NO_COOKIE_STREAMS
    GTEST_SKIP() << KELB_NO_COOKIE_STREAMS;
#endif
    faulty_file* state = nullptr;
    FILE* f = faulty(state, "w");
    const bytes block = pattern(BIO_BUF_SIZE);
    state->fail_writes = true;
    ASSERT_EQ(bits.bio_set_mode(f, BIO_WRITE), RC_OK);
    for (int i = 0; i + 1 < BIO_BUF_SIZE; ++i)
        ASSERT_EQ(bits.bio_put_byte(block[i]), 1);
    EXPECT_EQ(bits.bio_put_byte(block.back()), -1);
    state->fail_writes = false;
    // No put comes between the failure and the end here, so the end call itself has to write the
    // kept block. No bit follows it, so no padding byte may be added.
    ASSERT_EQ(bits.bio_set_mode(f, BIO_WRITE_END), RC_OK);
    EXPECT_EQ(state->data, block);
}

TEST_F(BitStream, FailedFlushAtTheEndKeepsTheWritePassOpen)
{
#ifdef KELB_NO_COOKIE_STREAMS
    GTEST_SKIP() << KELB_NO_COOKIE_STREAMS;
#endif
    faulty_file* state = nullptr;
    FILE* f = faulty(state, "w");
    // Replaces the unbuffered mode set by faulty(), which is allowed as nothing has been read or
    // written yet. The module's fwrite now succeeds into stdio's buffer, and the failure appears
    // only when that buffer is flushed.
    std::setvbuf(f, nullptr, _IOFBF, 4096);  // the pass's bytes wait in stdio
    ASSERT_EQ(bits.bio_set_mode(f, BIO_WRITE), RC_OK);
    ASSERT_EQ(bits.bio_put_byte(0x42), 1);
    state->fail_writes = true;
    // The error can only be seen if the end call flushes the stream and checks the result. What is
    // tested is the state of the pass, not the bytes that finally reach the stream.
    EXPECT_EQ(bits.bio_set_mode(f, BIO_WRITE_END), RC_IO_ERROR);
    EXPECT_EQ(bits.bio_put_bit(1), 1) << "the pass is still open";
    state->fail_writes = false;
    EXPECT_EQ(bits.bio_set_mode(f, BIO_WRITE_END), RC_OK);
}

TEST_F(BitStream, EachBitStreamHoldsItsOwnPass)
{
    // A read pass on one bit stream refuses a second pass on it, but not a
    // pass on another: the one-pass rule holds per bit stream.
    FILE* f = file_with({0xC3, 0x3C});
    FILE* g = file_with({});
    ASSERT_EQ(bits.bio_set_mode(f, BIO_READ), RC_OK);
    // Refused although g is a different stream: what counts is that bits already has a pass open,
    // not which stream that pass uses.
    EXPECT_EQ(bits.bio_set_mode(g, BIO_WRITE), RC_FAILED);
    bit_stream other;
    ASSERT_EQ(other.bio_set_mode(g, BIO_WRITE), RC_OK);
    EXPECT_EQ(bits.bio_get_bit(), 1);
    EXPECT_EQ(other.bio_put_byte(0x5A), 1);
    EXPECT_EQ(other.bio_get_bit(), -1);
    EXPECT_EQ(bits.bio_put_bit(1), -1);
    // The same 0x86 as in an undisturbed pass, so the writes on the other bit stream in between
    // did not touch the buffer or the bit position of this one.
    EXPECT_EQ(bits.bio_get_byte(), 0x86);
    ASSERT_EQ(other.bio_set_mode(g, BIO_WRITE_END), RC_OK);
    ASSERT_EQ(bits.bio_set_mode(f, BIO_READ_END), RC_OK);
    EXPECT_EQ(contents(g), (bytes{0x5A}));
}

TEST_F(BitStream, DestroyingAnOpenPassTouchesNoStream)
{
    // A job that gives up drops its bit stream with the pass still open,
    // possibly after closing the stream: nothing is written, nothing sought.
    FILE* f = file_with({});
    FILE* g = file_with(pattern(10));
    {
        // The inner block ends the life of both bit streams while their passes are open; the
        // streams themselves stay open for the checks after it.
        bit_stream writer;
        ASSERT_EQ(writer.bio_set_mode(f, BIO_WRITE), RC_OK);
        ASSERT_EQ(writer.bio_put_byte(0xAB), 1);
        bit_stream reader;
        ASSERT_EQ(reader.bio_set_mode(g, BIO_READ), RC_OK);
        ASSERT_GE(reader.bio_get_byte(), 0);
    }
    EXPECT_EQ(std::ftell(f), 0);
    // The reader had fetched all ten bytes although it gave out one. A seek back by the destructor
    // would leave the stream at 1, so 10 shows that there was none.
    EXPECT_EQ(std::ftell(g), 10);
    EXPECT_EQ(contents(f), bytes{});
}

using BitStreamDeathTest = BitStream;

// gtest runs suites whose names end in DeathTest before the others. The statements run in a child
// process, so the pass opened in the first one does not exist in the test itself and the later
// checks start with no pass open.
TEST_F(BitStreamDeathTest, ProgrammingErrorsStopWithAnAssertion)
{
    FILE* f = file_with({});
    // write_bits splits its value once, so 17 bits on a byte boundary leave
    // 9 for the next byte.
    EXPECT_DEATH(
        {
            (void)bits.bio_set_mode(f, BIO_WRITE);
            bits.bio_write_bits(0, 17);
        },
        test::assertion_pattern("src/bufferio\\.cpp", "8-bit_idx >= n"));
    // 4 and -1 are no modes. The condition is left empty, so the pattern asks for an assertion
    // from that source file without fixing its wording.
    EXPECT_DEATH((void)bits.bio_set_mode(f, 4), test::assertion_pattern("src/bufferio\\.cpp", ""));
    EXPECT_DEATH((void)bits.bio_set_mode(f, -1), test::assertion_pattern("src/bufferio\\.cpp", ""));
}

} // namespace
