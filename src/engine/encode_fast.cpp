// The fast data-section encoder. Codes come from a table derived once from
// the tree; a 64-bit accumulator takes one or two codes per step and stores
// a whole big-endian word after each, so the bytes come out most significant
// bit first without a branch per byte. Large inputs are cut into chunks:
// each chunk's bit length follows from its byte counts and the code lengths,
// so every chunk knows its first bit before any is encoded, and threads
// encode the chunks already shifted into place; the byte that two chunks
// share is joined with an OR when the chunks are written out in order.
#include "engine/encode_fast.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <bit>
#include <cerrno>
#include <cstring>
#include <memory>
#include <mutex>
#include <vector>

#include "engine/bits.h"
#include "engine/code_table.h"
#include "engine/encode_buffer.h"
#include "engine/encode_kernel.h"
#include "engine/histogram.h"
#include "platform/byte_io.h"
#include "platform/endian.h"
#include "platform/io.h"
#include "platform/work_pool.h"
#include "result.h"

namespace kelb {
namespace {

// Reads go into a page-aligned block: the kernel copies into it several
// times faster than into a buffer that is not, and a stream whose own buffer
// is smaller reads a block this large straight into it.
constexpr size_t IN_BLOCK = size_t{1} << 20;
constexpr size_t OUT_BLOCK = size_t{1} << 20;
constexpr size_t SLACK = ENCODE_SLACK;
static_assert(SLACK >= BITS_SLACK, "a store near the end stays inside the slack");
// Inputs from this size on are encoded two bytes a lookup.
constexpr uint32_t PAIRS_MIN = uint32_t{1} << 20;
// Small chunks keep a round's input and output in the shared cache for the
// writer, and start it sooner after the counting pass.
constexpr uint64_t DEFAULT_CHUNK = uint64_t{1} << 17;
// Rounds of the default chunks hold at least this much, so that a few
// threads still overlap reading, encoding and writing.
constexpr size_t ROUND_MIN = size_t{2} << 20;
// Chunks read and encoded per round: enough per thread to even out the load.
constexpr size_t CHUNKS_PER_THREAD = 2;
// The encoded chunks of one round that are held at once; a round that would
// need more is encoded and written in several groups.
constexpr size_t OUT_BUDGET = size_t{64} << 20;
// Rounds smaller than this are read and written on the calling thread:
// starting a reader and a writer would cost more than the overlap gains.
constexpr size_t ASYNC_MIN = size_t{1} << 20;

constexpr size_t PAGE = PAGE_SIZE;
// A chunked engine that could not have its buffers: nothing was read.
constexpr int NOT_STARTED = -1;

// Straight from the buffer to the descriptor where the output has one; the
// stream is placed after such writes when the section ends.
bool write_all(byte_sink& out, const uint8_t* p, size_t n)
{
    const byte_piece piece{p, n};
    return n == 0 || out.write_pieces(&piece, 1);
}

// encode_bytes for a guarded call on mapped bytes: a fault leaves the
// writer as it was before the piece.
struct mapped_piece {
    const code_table* t;
    const uint8_t* in;
    size_t len;
    bit_writer* w;
    size_t done;
};

void encode_mapped_piece(void* arg)
{
    auto* m = static_cast<mapped_piece*>(arg);
    bit_writer w = *m->w;
    m->done = encode_bytes(*m->t, m->in, m->len, w);
    *m->w = w;
}

// One thread through one output buffer, the input read block by block, or
// encoded in place where it is mapped.
int encode_serial(byte_source& in, byte_sink& out, const code_table& t, uint32_t count)
{
    const uint8_t* mapped = in.mapping();
    page_buffer in_buf;
    if (mapped == nullptr) {
        in_buf = page_alloc(std::min<size_t>(IN_BLOCK, count));
        if (!in_buf)
            return RC_NO_MEMORY;
    }
    // A short input gets a buffer of twice its whole output, so that small
    // jobs, which a library caller may make by the thousand, pay only for
    // the pages they use.
    const uint64_t most_out = (uint64_t{count} * static_cast<uint64_t>(std::max(t.max_len, 1)) + 7) / 8 + 1;
    const size_t out_block = most_out < OUT_BLOCK / 2
                                 ? static_cast<size_t>((2 * most_out + PAGE - 1) / PAGE * PAGE)
                                 : OUT_BLOCK;
    page_buffer out_buf = page_alloc(out_block + PAGE + SLACK);
    if (!out_buf)
        return RC_NO_MEMORY;
    uint8_t* base = out_buf.get();
    bit_writer w{base, 0, 0};
    bool placed = false;
    // An input piece of this many bytes fits in half the output buffer
    // whatever its codes.
    const size_t piece_max = out_block / 2 * 8 / static_cast<size_t>(std::max(t.max_len, 1));

    uint64_t left = count;
    int rc = RC_OK;
    while (left > 0) {
        const size_t want = static_cast<size_t>(std::min<uint64_t>(IN_BLOCK, left));
        const uint64_t from = count - left;
        const uint8_t* block = mapped != nullptr ? mapped + from : in_buf.get();
        const size_t got = mapped != nullptr ? want : in.read(in_buf.get(), want);
        if (!placed) {
            base = away_from(block, out_buf.get());
            w.p = base;
            placed = true;
        }
        left -= got;
        // Short: the input ended before count bytes, or a read failed.
        if (got < want)
            rc = RC_IO_ERROR;
        for (size_t at = 0; at < got;) {
            if (static_cast<size_t>(w.p - base) >= out_block / 2) {
                if (!write_all(out, base, static_cast<size_t>(w.p - base)))
                    return out.failure();
                // The unfinished byte moves to the front of the buffer.
                const uint8_t partial = *w.p;
                base = away_from(block + at, out_buf.get());
                *base = partial;
                w.p = base;
            }
            const size_t piece = std::min(piece_max, got - at);
            size_t done = 0;
            if (mapped != nullptr) {
                mapped_piece m{&t, block + at, piece, &w, 0};
                if (!in.read_mapped(from + at, piece, encode_mapped_piece, &m)) {
                    rc = RC_IO_ERROR;
                    break;
                }
                done = m.done;
            } else {
                done = encode_bytes(t, block + at, piece, w);
            }
            at += done;
            if (done < piece) {
                // A byte without a code, before whatever ended the input.
                rc = RC_FAILED;
                break;
            }
        }
        if (rc != RC_OK)
            break;
    }
    // What was encoded is written out even after a failure.
    if (!write_all(out, base, bytes_written(w, base)) && rc == RC_OK)
        rc = out.failure();
    return rc;
}

struct chunk {
    size_t from = 0;       // offset in the round's input
    size_t len = 0;        // bytes to encode; cut before a byte without a code
    uint64_t bits = 0;     // their code bits
    unsigned shift = 0;    // bits of the chunk's first byte that earlier chunks own
    bool cut = false;      // a byte without a code ends the chunk and the data
    bool short_read = false;  // the input ended or failed inside the chunk
    uint8_t* out = nullptr;
    size_t out_bytes = 0;
    uint64_t at = 0;       // the byte of the data that holds the chunk's first bit
};

// The code bits of the chunk's c.len bytes at p. A byte without a code cuts
// the chunk before it (c.cut): no byte after it is encoded, as in one pass.
void measure_chunk(const code_table& t, const uint8_t* p, chunk& c)
{
    c.cut = false;
    // A chunk shorter than the alphabet costs less summed byte by byte than
    // counted and then weighed over all 256 code lengths.
    if (c.len < 256) {
        uint64_t bits = 0;
        for (size_t i = 0; i < c.len; ++i) {
            const unsigned len = t.len[p[i]];
            if (len == 0) {
                c.len = i;
                c.cut = true;
                break;
            }
            bits += len;
        }
        c.bits = bits;
        return;
    }
    byte_counts counts{};
    histogram_add(p, c.len, counts);
    c.bits = coded_bits(t, counts);
    if (c.bits == UINT64_MAX) {
        size_t i = 0;
        uint64_t bits = 0;
        for (; t.len[p[i]] != 0; ++i)
            bits += t.len[p[i]];
        c.len = i;
        c.bits = bits;
        c.cut = true;
    }
}

struct round_input {
    page_buffer bytes;
    size_t got = 0;
    bool short_read = false;
};

// The encoded chunks of one round, kept until they are written.
struct round_output {
    std::vector<chunk> chunks;
    size_t used = 0;
    page_buffer arena;
    size_t arena_size = 0;
};

// Writes encoded chunks in order. A chunk's first byte holds, in its top
// shift bits, the unfinished last byte of the chunk before it: the two are
// joined with an OR, and a chunk's own unfinished byte is held back for the
// next one. The chunks go out gathered, straight from their buffers to the
// descriptor where the output has one: through the stream's buffer every
// byte would be copied once more on the thread that bounds the pace.
struct seam_writer {
    byte_sink& out;
    uint8_t carry = 0;

    bool write(chunk* c, size_t count)
    {
        constexpr size_t GATHER = 64;
        byte_piece pieces[GATHER];
        size_t n = 0;
        for (size_t k = 0; k < count; ++k, ++c) {
            if (c->bits == 0)
                continue;
            if (c->shift != 0)
                c->out[0] |= carry;
            const uint64_t end_bit = c->shift + c->bits;
            const size_t whole = static_cast<size_t>(end_bit / 8);
            if (whole > 0)
                pieces[n++] = byte_piece{c->out, whole};
            carry = (end_bit & 7) != 0 ? c->out[whole] : 0;
            if (n == GATHER) {
                if (!out.write_pieces(pieces, n))
                    return false;
                n = 0;
            }
        }
        return n == 0 || out.write_pieces(pieces, n);
    }

    // The unfinished last byte, after the last chunk.
    bool write_carry()
    {
        return write_all(out, &carry, 1);
    }
};

// Gives the first n chunks of o their first bits, from bit_pos on. A chunk
// cut short, by a byte without a code or by the end of what could be read,
// is the last one kept: RC_FAILED or RC_IO_ERROR then, RC_OK when there was
// none.
int settle_chunks(round_output& o, size_t n, uint64_t& bit_pos)
{
    o.used = n;
    for (size_t k = 0; k < n; ++k) {
        chunk& c = o.chunks[k];
        c.shift = static_cast<unsigned>(bit_pos & 7);
        c.at = bit_pos / 8;
        c.out_bytes = static_cast<size_t>((c.shift + c.bits + 7) / 8);
        bit_pos += c.bits;
        if (c.cut || c.short_read) {
            o.used = k + 1;
            // A byte without a code comes before whatever ended the read.
            return c.cut ? RC_FAILED : RC_IO_ERROR;
        }
    }
    return RC_OK;
}

bool place(round_output& o, size_t g, size_t end, size_t need, const uint8_t* input)
{
    if (need > o.arena_size) {
        // Rounds of the same input length differ a little in their output;
        // the headroom keeps one arena for all of them, where a fresh one
        // would cost a page fault per page again.
        size_t size = need + need / 4;
        o.arena.reset();
        o.arena = page_alloc(size);
        if (!o.arena) {
            size = need;
            o.arena = page_alloc(size);
        }
        o.arena_size = o.arena ? size : 0;
        if (!o.arena)
            return false;
    }
    size_t at = 0;
    for (size_t k = g; k < end; ++k) {
        chunk& c = o.chunks[k];
        c.out = away_from(input + c.from, o.arena.get() + at);
        at += c.out_bytes + PAGE + SLACK;
    }
    return true;
}

// Encodes chunks [g, end) of o one after another on this thread through one
// buffer of the largest chunk's size, writing each as it is done: what a
// round does when its arena cannot be had. false when a write fails, or
// (no_memory set) when not even that buffer can be had.
bool encode_one_by_one(const code_table& t, round_output& o, size_t g, size_t end,
                       const uint8_t* input, seam_writer& seams, bool& no_memory)
{
    size_t most = 0;
    for (size_t k = g; k < end; ++k)
        most = std::max(most, o.chunks[k].out_bytes);
    o.arena.reset();
    o.arena_size = 0;
    page_buffer buf = page_alloc(most + PAGE + SLACK);
    if (!buf) {
        no_memory = true;
        return false;
    }
    for (size_t k = g; k < end; ++k) {
        chunk& c = o.chunks[k];
        c.out = away_from(input + c.from, buf.get());
        encode_bytes_at(t, input + c.from, c.len, c.out, c.shift);
        if (!seams.write(&c, 1))
            return false;
    }
    return true;
}

// Writes the rounds of the pipelined engine in order, on its own thread,
// each as soon as its last chunk is encoded.
class round_writer {
public:
    round_writer(seam_writer& seams, round_output* slots, bool own_thread)
        : seams_(seams), slots_(slots)
    {
        if (!own_thread) {
            inline_ = true;
            return;
        }
        // Without a thread of its own, the task that finishes a round
        // writes it.
        if (!thread_.start([this] { work(); }))
            inline_ = true;
    }
    ~round_writer()
    {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            stop_ = true;
        }
        changed_.notify_all();
        if (thread_.joinable())
            thread_.join();
    }
    // Round `round` is encoded; rounds are marked in order.
    void ready(uint64_t round)
    {
        if (inline_) {
            const bool ok = ok_ && seams_.write(slots_[round % 3].chunks.data(), slots_[round % 3].used);
            std::lock_guard<std::mutex> lock(mutex_);
            ready_ = written_ = round + 1;
            ok_ = ok;
            return;
        }
        {
            std::lock_guard<std::mutex> lock(mutex_);
            ready_ = round + 1;
        }
        changed_.notify_all();
    }
    // Round `round` was written by the caller, the rounds before it being
    // written already.
    void written_elsewhere(uint64_t round)
    {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            ready_ = written_ = round + 1;
        }
        changed_.notify_all();
    }
    // Waits until the rounds before `rounds` are written; false once a write failed.
    bool wait_written(uint64_t rounds)
    {
        std::unique_lock<std::mutex> lock(mutex_);
        changed_.wait(lock, [&] { return written_ >= rounds || !ok_; });
        return ok_;
    }

private:
    void work()
    {
        std::unique_lock<std::mutex> lock(mutex_);
        for (;;) {
            changed_.wait(lock, [&] { return stop_ || (ok_ && written_ < ready_); });
            if (!ok_ || written_ >= ready_)
                return;
            const uint64_t round = written_;
            lock.unlock();
            round_output& o = slots_[round % 3];
            const bool ok = seams_.write(o.chunks.data(), o.used);
            lock.lock();
            written_ = round + 1;
            ok_ = ok;
            changed_.notify_all();
        }
    }

    seam_writer& seams_;
    round_output* slots_;
    std::mutex mutex_;
    std::condition_variable changed_;
    uint64_t ready_ = 0;
    uint64_t written_ = 0;
    bool ok_ = true;
    bool stop_ = false;
    bool inline_ = false;
    small_thread thread_;
};

// From a regular file, the pool reads and counts the chunks of the next
// round in the same batch in which it encodes this one, and the writer
// takes a round as soon as its last chunk is encoded: one wait for the pool
// per round instead of two, and the writer, which bounds the pace, is fed
// without a gap. The chunk records of three rounds are kept: the round being
// written, the one being encoded and the one being counted.
int encode_file_pipelined(byte_source& in, byte_sink& out, const code_table& t, uint32_t count,
                          work_pool& pool, size_t chunk_len, size_t round_len)
{
    const size_t chunks_per_round = (round_len + chunk_len - 1) / chunk_len;
    round_input input[2];
    input[0].bytes = page_alloc(round_len);
    input[1].bytes = page_alloc(round_len);
    if (!input[0].bytes || !input[1].bytes)
        return NOT_STARTED;

    round_output output[3];
    try {
        for (auto& o : output)
            o.chunks.resize(chunks_per_round);
    } catch (const std::exception&) {
        return NOT_STARTED;
    }
    uint64_t base[2] = {0, 0};  // offset of each input slot's round in the data
    size_t chunks_of[2] = {0, 0};
    seam_writer seams{out};
    uint64_t bit_pos = 0;  // bits before the round settled next; only bit_pos % 8 matters
    uint64_t left = count;
    uint64_t taken = 0;

    auto take = [&](uint64_t round) {
        round_input& r = input[round % 2];
        r.got = static_cast<size_t>(std::min<uint64_t>(round_len, left));
        left -= r.got;
        base[round % 2] = taken;
        taken += r.got;
        chunks_of[round % 2] = (r.got + chunk_len - 1) / chunk_len;
    };
    auto count_chunk = [&](uint64_t round, size_t k) {
        round_input& r = input[round % 2];
        chunk& c = output[round % 3].chunks[k];
        c.from = k * chunk_len;
        const size_t want = std::min(chunk_len, r.got - c.from);
        uint8_t* p = r.bytes.get() + c.from;
        c.len = in.read_at(p, want, base[round % 2] + c.from);
        c.short_read = c.len < want;
        measure_chunk(t, p, c);
    };
    // Gives every chunk of the round its first bit; true when the round is
    // the last one encoded. A chunk cut short, by a byte without a code or
    // by the end of what could be read, is the last chunk encoded.
    int ended = RC_OK;
    auto settle = [&](uint64_t round) {
        round_output& o = output[round % 3];
        ended = settle_chunks(o, chunks_of[round % 2], bit_pos);
        return left == 0 || ended != RC_OK;
    };

    take(0);
    pool.run(chunks_of[0], [&](size_t k) { count_chunk(0, k); }, in.meter());
    bool last = settle(0);
    round_writer writer(seams, output, !out.is_memory());
    auto rounds = [&]() -> int {
        for (uint64_t round = 0;; ++round) {
            // The slots of this round and the next were last used by rounds
            // round - 3 and round - 2.
            if (!writer.wait_written(round >= 2 ? round - 1 : 0))
                return out.failure();
            round_output& o = output[round % 3];
            const uint8_t* bytes = input[round % 2].bytes.get();
            size_t need = 0;
            for (size_t k = 0; k < o.used; ++k)
                need += o.chunks[k].out_bytes + PAGE + SLACK;

            bool ok = place(o, 0, o.used, need, bytes);
            if (ok) {
                size_t counted = 0;
                if (!last) {
                    take(round + 1);
                    counted = chunks_of[(round + 1) % 2];
                }
                std::atomic<size_t> encoded{0};
                pool.run(o.used + counted, [&](size_t i) {
                    if (i < o.used) {
                        chunk& c = o.chunks[i];
                        encode_bytes_at(t, bytes + c.from, c.len, c.out, c.shift);
                        if (encoded.fetch_add(1, std::memory_order_acq_rel) + 1 == o.used)
                            writer.ready(round);
                    } else {
                        count_chunk(round + 1, i - o.used);
                    }
                }, in.meter());
            }

            if (!ok) {
                // No arena for the round: once the writer has caught up, this
                // thread encodes and writes it chunk by chunk, and the pool
                // counts the next round on its own.
                if (!writer.wait_written(round))
                    return out.failure();
                bool no_memory = false;
                if (!encode_one_by_one(t, o, 0, o.used, bytes, seams, no_memory))
                    return no_memory ? RC_NO_MEMORY : out.failure();
                writer.written_elsewhere(round);
                if (!last) {
                    take(round + 1);
                    pool.run(chunks_of[(round + 1) % 2], [&](size_t i) { count_chunk(round + 1, i); },
                             in.meter());
                }
            }
            if (last) {
                if (!writer.wait_written(round + 1))
                    return out.failure();
                // What was encoded is written out even after a failure.
                if ((bit_pos & 7) != 0 && !seams.write_carry() && ended == RC_OK)
                    return out.failure();
                return ended;
            }
            last = settle(round + 1);
        }
    };
    return rounds();
}

// Rounds of chunks go through stages that overlap: the next round is read
// while this one is counted and encoded, and the previous one is written
// meanwhile. From a regular file each task reads its own chunk with pread,
// so the reading is spread over the threads too; any other stream is read
// in order by one thread. Either way the bytes encoded are those before the
// first byte that could not be read.
int encode_parallel(byte_source& in, byte_sink& out, const code_table& t, uint32_t count,
                    work_pool& pool, uint64_t chunk_size, size_t min_chunks)
{
    const int threads = pool.size();
    const size_t chunk_len = static_cast<size_t>(std::min<uint64_t>(chunk_size, count));
    const size_t chunks_per_round =
        std::max(static_cast<size_t>(threads) * CHUNKS_PER_THREAD, min_chunks);
    const size_t round_len = static_cast<size_t>(
        std::min<uint64_t>(static_cast<uint64_t>(chunk_len) * chunks_per_round, count));
    // Threads of their own for reading and writing pay only where there is
    // a transfer to overlap; memory is copied by the pool's tasks.
    const bool overlap = round_len >= ASYNC_MIN && (!in.is_memory() || !out.is_memory());

    const bool by_pieces = round_len >= ASYNC_MIN && in.positional();
    // The pipelined engine holds a whole round's output at once, which long
    // codes could make too large.
    const uint64_t round_out_max = static_cast<uint64_t>(round_len) * static_cast<unsigned>(t.max_len) / 8 +
                                   chunks_per_round * (PAGE + SLACK + 2);
    if (by_pieces && round_out_max <= OUT_BUDGET)
        return encode_file_pipelined(in, out, t, count, pool, chunk_len, round_len);

    round_input input[2];
    uint64_t left = count;
    auto read_round = [&](round_input& r) {
        const size_t want = static_cast<size_t>(std::min<uint64_t>(round_len, left));
        r.got = in.read(r.bytes.get(), want);
        r.short_read = r.got < want;
        left -= r.got;
    };
    input[0].bytes = page_alloc(round_len);
    input[1].bytes = page_alloc(round_len);
    if (!input[0].bytes || !input[1].bytes)
        return NOT_STARTED;
    round_output output[2];
    try {
        output[0].chunks.resize(chunks_per_round);
        output[1].chunks.resize(chunks_per_round);
    } catch (const std::exception&) {
        return NOT_STARTED;
    }
    read_round(input[0]);

    seam_writer seams{out};
    small_thread writer;
    bool written_ok = true;  // set by the writer, read after joining it
    auto join_writer = [&] {
        if (writer.joinable())
            writer.join();
        return written_ok;
    };
    uint64_t bit_pos = 0;   // bits before the current round; only bit_pos % 8 matters
    bool out_of_memory = false;

    for (int cur = 0;; cur ^= 1) {
        round_input& r = input[cur];
        round_output& o = output[cur];
        small_thread reader;
        bool last = r.short_read || left == 0;
        if (!last && overlap)
            reader = start_or_run([&, next = cur ^ 1] { read_round(input[next]); });

        const size_t n = (r.got + chunk_len - 1) / chunk_len;
        pool.run(n, [&](size_t k) {
            chunk& c = o.chunks[k];
            c.from = k * chunk_len;
            const size_t want = std::min(chunk_len, r.got - c.from);
            uint8_t* p = r.bytes.get() + c.from;
            c.len = want;
            c.short_read = c.len < want;
            measure_chunk(t, p, c);
        });

        // Every chunk's first bit. A chunk cut short, by a byte without a
        // code, is the last one encoded; then, a round that came short.
        int ended = settle_chunks(o, n, bit_pos);
        if (ended == RC_OK && r.short_read)
            ended = RC_IO_ERROR;
        if (ended != RC_OK)
            last = true;

        bool ok = true;
        for (size_t g = 0; g < o.used && ok;) {
            // A group of chunks whose output fits the budget; one chunk at
            // least, however large.
            size_t need = o.chunks[g].out_bytes + PAGE + SLACK;
            size_t end = g + 1;
            while (end < o.used && need + o.chunks[end].out_bytes + PAGE + SLACK <= OUT_BUDGET)
                need += o.chunks[end++].out_bytes + PAGE + SLACK;
            const bool whole_round = g == 0 && end == o.used;
            // The arena of the round before last is free: its writer was
            // joined before the last round's writer started.
            if (!whole_round && !join_writer()) {
                ok = false;
                break;
            }
            if (!place(o, g, end, need, r.bytes.get())) {
                // No arena for the group: the rest of the round is encoded
                // and written chunk by chunk on this thread.
                if (!join_writer()) {
                    ok = false;
                    break;
                }
                ok = encode_one_by_one(t, o, g, o.used, r.bytes.get(), seams, out_of_memory);
                break;
            }
            pool.run(end - g, [&](size_t i) {
                chunk& c = o.chunks[g + i];
                encode_bytes_at(t, r.bytes.get() + c.from, c.len, c.out, c.shift);
            });
            if (!join_writer()) {
                ok = false;
                break;
            }
            if (whole_round && overlap)
                writer = start_or_run([&] { written_ok = seams.write(o.chunks.data(), o.used); });
            else
                ok = seams.write(o.chunks.data() + g, end - g);
            g = end;
        }

        if (reader.joinable())
            reader.join();
        if (!ok) {
            const bool wrote = join_writer();
            return wrote && out_of_memory ? RC_NO_MEMORY : out.failure();
        }
        if (last) {
            if (!join_writer())
                return out.failure();
            // What was encoded is written out even after a failure.
            if ((bit_pos & 7) != 0 && !seams.write_carry() && ended == RC_OK)
                return out.failure();
            return ended;
        }
        if (!overlap)
            read_round(input[cur ^ 1]);
    }
}

} // namespace

namespace {

// Writes that went past the stream leave it to be placed after them.
int placed(byte_sink& out, int rc)
{
    return out.finish() || rc != RC_OK ? rc : out.failure();
}

} // namespace

namespace {

// What a failed encode met, from what its source and sink recorded.
int record_failure(int rc, const byte_source& in, const byte_sink& out, uint32_t count, cause* why)
{
    if ((rc == RC_IO_ERROR || rc == RC_NO_MEMORY) && record_transfer_failure(why, rc, in, out))
        return rc;
    switch (rc) {
    case RC_IO_ERROR:
        return fail(why, rc, in.name(),
                    "ended after " + with_commas(std::min<uint64_t>(in.ended_at(), count)) + " of " +
                        with_commas(count) + " bytes");
    case RC_NO_MEMORY:
        return fail(why, rc, "", "not enough memory");
    case RC_FAILED:
        return fail(why, rc, in.name(), "changed while it was read: a byte value that was not counted");
    default:
        return rc;
    }
}

} // namespace

// Whatever could not be had ends the encode as RC_NO_MEMORY.
int encode_section(byte_source& in, byte_sink& out, const tree_node* tree, uint32_t count,
                   const encode_options& options) try
{
    const auto done = [&](int rc) { return rc == RC_OK ? rc : record_failure(rc, in, out, count, options.why); };
    if (count == 0)
        return RC_OK;
    // No byte has a code in the empty tree.
    if (node_is_null(tree))
        return done(RC_FAILED);
    code_table table;
    build_code_table(tree, table);
    // Filling the pair table costs about what encoding a quarter of a
    // megabyte takes, and the pairs gain about a quarter.
    if (count >= PAIRS_MIN)
        (void)build_pair_codes(table);

    pool_holder own(options.threads);
    pool_holder& holder = options.pool != nullptr ? *options.pool : own;
    // A mapped input is read under a guard, which only one thread keeps.
    const bool chunked = in.mapping() == nullptr &&
                         (options.chunk_size > 0 || (holder.threads() > 1 && count >= ENCODE_PARALLEL_MIN));
    if (chunked) {
        work_pool one(1);
        work_pool* pool = holder.threads() > 1 ? holder.get() : nullptr;
        // Without threads the chunks only cost memory, unless a test asks
        // for them.
        if (pool == nullptr || (pool->size() == 1 && options.chunk_size == 0))
            pool = options.chunk_size > 0 ? &one : nullptr;
        if (pool != nullptr) {
            const int rc =
                options.chunk_size > 0
                    ? encode_parallel(in, out, table, count, *pool, options.chunk_size, 0)
                    : encode_parallel(in, out, table, count, *pool, DEFAULT_CHUNK,
                                      ROUND_MIN / DEFAULT_CHUNK);
            // Without memory for the rounds, nothing has been read: one
            // thread with small buffers does it all.
            if (rc != NOT_STARTED)
                return done(placed(out, rc));
        }
    }
    return done(placed(out, encode_serial(in, out, table, count)));
} catch (const std::exception&) {
    return record_failure(RC_NO_MEMORY, in, out, count, options.why);
}

} // namespace kelb
