// The fast data-section decoder. Input comes in large blocks into one buffer
// and output goes out in large blocks; the kernel (decode_table.cpp) works on
// the buffer in memory. Large data sections are split into chunks that
// threads decode speculatively from aligned starts; a chunk's result is kept
// from the point where the previous chunk's decode, running on past its end,
// meets one of the codeword starts that chunk recorded. What cannot be
// matched is decoded again from a verified position, and the last bits of
// the data always go through the exact single-thread path, so the bytes,
// result and stream position never depend on how the work was split.
#include "engine/decode_fast.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <functional>
#include <memory>
#include <new>
#include <vector>

#include "format.h"
#include "engine/decode_chunks.h"
#include "engine/decode_table.h"
#include "platform/byte_io.h"
#include "platform/cpus.h"
#include "platform/work_pool.h"
#include "result.h"

namespace kelb {
namespace {

// The single-thread path's input and output buffers: small enough to stay
// in the cache and to be refilled rather than faulted in, page by page, for
// every megabyte of a section.
constexpr size_t SERIAL_IN_BYTES = size_t{1} << 17;
constexpr size_t OUT_BYTES = size_t{1} << 17;
// Output blocks from this size on are written to the sink's descriptor
// directly.
constexpr size_t DIRECT_WRITE_MIN = size_t{16} << 10;
// A short section gets buffers of its own size, not the full ones: their
// first touch would cost more than its whole decode. The input buffer may be
// smaller than the section's bits (it is refilled), never smaller than this.
constexpr size_t MIN_SERIAL_IN_BYTES = size_t{1} << 16;
constexpr uint64_t DEFAULT_CHUNK_BYTES = uint64_t{1} << 17;
constexpr uint64_t ONE_THREAD_CHUNK_BYTES = uint64_t{1} << 18;
// The most bytes one chunk may decode to: chunks of short codes get fewer
// input bytes, so that their output buffers, two windows' worth of them, stay
// small whatever the data; codes all one bit long would otherwise make eight
// output bytes of every input byte in flight.
constexpr uint64_t CHUNK_OUT_BYTES = uint64_t{1} << 17;
// Below this many bytes to produce, threads cost more than they gain...
constexpr uint32_t PARALLEL_MIN_COUNT = uint32_t{8} << 20;
// ...and below this many, chunks decoded interleaved on one thread do (a
// megabyte gains a tenth of its run time from them).
constexpr uint32_t CHUNKED_MIN_COUNT = uint32_t{1} << 18;
// A section gets a thread for about this many bytes to produce: each thread
// costs its start and the first touch of its windows' share, which a small
// section does not win back.
constexpr uint64_t BYTES_PER_THREAD = uint64_t{5} << 19;
// The longest stretch over which a chunk records its codeword starts; the
// previous chunk must meet one of them within it.
constexpr uint64_t MAX_MARK_BITS = uint64_t{1} << 15;

// A byte array left unset, for buffers that are written before they are
// read: clearing a chunk's output would cost a pass over it. What
// std::make_unique_for_overwrite gives, which libc++ 14 lacks.
std::unique_ptr<uint8_t[]> bytes_for_overwrite(size_t n)
{
    return std::unique_ptr<uint8_t[]>(new uint8_t[n]);
}

// After a window whose seams all met, the next one's chunks record their
// starts over this many times the farthest meeting point, and at least
// MIN_MARK_BITS: recording is the slow part of a chunk's run, and the short
// chunks of short codes would spend much of their time in it. A seam that
// does not meet brings the full stretch back.
constexpr uint64_t MARK_SPAN_FACTOR = 8;
constexpr uint64_t MIN_MARK_BITS = uint64_t{1} << 10;
// Chunks in one window of the input; small chunks fill a window of at least
// SMALL_WINDOW_BYTES.
constexpr uint64_t MAX_CHUNKS_PER_WINDOW = 128;
constexpr uint64_t SMALL_WINDOW_BYTES = uint64_t{1} << 16;
// Seam runs of a window that took no more bits than this in all are cheaper
// on this thread than a hand-over to the pool, whose threads must all wake:
// the next window's run here.
constexpr uint64_t INLINE_SEAM_BITS = uint64_t{1} << 16;
// Chunks one worker decodes at once, interleaved.
constexpr size_t LANES = 4;
// The bit stream reads in blocks and uses nothing of a block whose read
// failed; a failed read here keeps the same whole blocks.
constexpr uint64_t READ_BLOCK = BIO_BUF_SIZE;
// The chunked phase could not have its buffers; nothing was read.
constexpr int NOT_STARTED = -1;

// The compressed input: one buffer, refilled by moving the unread tail to
// its front, with the bit position of the next codeword.
struct bit_source {
    byte_source& in;
    std::unique_ptr<uint8_t[]> buf;
    size_t cap = 0;       // data bytes the buffer holds
    size_t len = 0;       // valid bytes
    uint64_t pos = 0;     // bit position in buf
    uint64_t dropped = 0; // data bytes moved out before buf[0]
    uint64_t taken = 0;   // bytes read from the source
    bool at_end = false;  // nothing more will come
    // A regular file is read at its offsets straight into the buffer, and
    // the stream placed once at the end: through the stream, the part of
    // each block past a whole multiple of its buffer went through that
    // buffer, which for blocks a little over its size was half of every
    // byte. The first short read hands over to the stream, which tells the
    // end of the file from an error.
    bool direct = false;

    explicit bit_source(byte_source& i) : in(i), direct(i.positional() && !i.is_memory()) {}

    // A larger buffer where memory allows; false only when there is none.
    bool reserve(size_t bytes)
    {
        if (bytes <= cap)
            return true;
        std::unique_ptr<uint8_t[]> bigger(new (std::nothrow) uint8_t[bytes + DECODE_SLACK]);
        if (!bigger)
            return cap > 0;
        if (len > 0)
            std::memcpy(bigger.get(), buf.get(), len);
        std::memset(bigger.get() + len, 0, DECODE_SLACK);
        buf = std::move(bigger);
        cap = bytes;
        return true;
    }

    // Takes over mem, which holds size bytes of buffer and DECODE_SLACK
    // more, the first len of them data.
    void adopt(std::unique_ptr<uint8_t[]> mem, size_t size, size_t data_len)
    {
        buf = std::move(mem);
        cap = size;
        len = data_len;
        std::memset(buf.get() + len, 0, DECODE_SLACK);
    }

    // Reads up to want bytes to at; a failed read keeps only whole blocks.
    size_t read(uint8_t* at, size_t want)
    {
        size_t got = 0;
        bool failed = false;
        if (direct) {
            got = in.read_at(at, want, taken);
            if (got < want) {
                direct = false;
                failed = !in.seek(taken + got);
            }
        }
        if (!direct && !failed && got < want) {
            got += in.read(at + got, want - got);
            failed = got < want && in.read_failed();
        }
        taken += got;
        if (failed) {
            // What the stream delivered of the block it failed in is not
            // data.
            got -= std::min(static_cast<size_t>(taken % READ_BLOCK), got);
        }
        return got;
    }

    void refill()
    {
        size_t keep_from = static_cast<size_t>(pos >> 3);
        if (keep_from > 0) {
            std::memmove(buf.get(), buf.get() + keep_from, len - keep_from);
            len -= keep_from;
            dropped += keep_from;
            pos &= 7;
        }
        while (!at_end && len < cap) {
            size_t want = cap - len;
            size_t got = read(buf.get() + len, want);
            len += got;
            if (got < want)
                at_end = true;
        }
        std::memset(buf.get() + len, 0, DECODE_SLACK);
    }

    uint64_t valid_bits() const { return static_cast<uint64_t>(len) * 8; }
    uint64_t data_pos() const { return dropped * 8 + pos; }
};

// The output: bytes of the single-thread path gathered into one large
// buffer and written in big blocks; the chunks' outputs of a window go to
// the sink straight from where they were decoded, in one gathering write,
// rather than through that buffer: the copy saved sits on the thread that
// every window waits for.
struct out_stage {
    byte_sink& out;
    size_t cap;
    std::unique_ptr<uint8_t[]> buf;
    size_t used = 0;
    bool failed = false;

    out_stage(byte_sink& o, uint32_t count)
        : out(o), cap(std::clamp<size_t>(count, 1, OUT_BYTES)),
          buf(bytes_for_overwrite(cap))
    {
    }

    bool flush()
    {
        if (used > 0 && !failed && !send(buf.get(), used))
            failed = true;
        used = 0;
        return !failed;
    }
    bool put(const uint8_t* p, size_t n)
    {
        if (!flush())
            return false;
        if (!send(p, n))
            failed = true;
        return !failed;
    }
    // A block of some size goes past a stream's buffer, as the chunks'
    // outputs do: copied into it first, it would have every page of that
    // buffer touched as well as this one's. Small ones are cheaper copied
    // than with the calls that place the stream after a write past it.
    bool send(const uint8_t* p, size_t n)
    {
        if (n < DIRECT_WRITE_MIN)
            return out.write(p, n);
        const byte_piece piece{p, n};
        return out.write_pieces(&piece, 1);
    }
    bool put_all(const std::vector<byte_piece>& pieces)
    {
        if (!flush())
            return false;
        if (!out.write_pieces(pieces.data(), pieces.size()))
            failed = true;
        return !failed;
    }
    bool finish()
    {
        if (!flush())
            return false;
        if (!out.finish())
            failed = true;
        return !failed;
    }
};

struct decoder {
    bit_source src;
    out_stage sink;
    decode_tables tables;
    uint64_t remaining;
    decode_stats* stats;
    uint64_t bad_bit = 0; // buffer position of the bit that led nowhere
    bool no_path = false;
    bool bad_fill = false; // bits other than 0 after the last code

    decoder(byte_source& i, byte_sink& o, uint32_t count, decode_stats* s)
        : src(i), sink(o, count), remaining(count), stats(s)
    {
    }

    // Decodes what remains on this thread. RC_OK, RC_IO_ERROR for a missing
    // bit or a failed write, RC_BAD_FORMAT for a code that leads nowhere, or
    // RC_NO_MEMORY without an input buffer.
    int run_serial()
    {
        if (!src.reserve(std::clamp<size_t>(remaining, MIN_SERIAL_IN_BYTES, SERIAL_IN_BYTES)))
            return RC_NO_MEMORY;
        while (remaining > 0) {
            if (sink.used == sink.cap && !sink.flush())
                return sink.out.failure();
            uint64_t valid = src.valid_bits();
            uint64_t stop = UINT64_MAX;
            if (!src.at_end) {
                const uint64_t margin = codeword_margin(tables);
                stop = valid > margin ? valid - margin : 0;
                if (src.pos >= stop) {
                    src.refill();
                    continue;
                }
            }
            uint8_t* out = sink.buf.get() + sink.used;
            uint64_t room = std::min<uint64_t>(sink.cap - sink.used, remaining);
            uint8_t* out_end = out + room;
            uint8_t* start = out;
            int r = decode_run(tables, src.buf.get(), valid, src.pos, stop, out, out_end, &bad_bit);
            sink.used += static_cast<size_t>(out - start);
            remaining -= static_cast<uint64_t>(out - start);
            if (r == DECODE_MISSING)
                return RC_IO_ERROR;
            if (r == DECODE_NO_PATH) {
                no_path = true;
                return RC_BAD_FORMAT;
            }
        }
        return RC_OK;
    }

    // After the last code: the rest of its byte must be the 0 bits a
    // writer fills it up with. That byte is still in the buffer, since
    // refills drop only the bytes before the current one.
    bool fill_is_clear() const
    {
        const unsigned used = static_cast<unsigned>(src.pos & 7);
        return used == 0 || fill_bits_clear(src.buf[src.pos >> 3], used);
    }

    // Puts the source right after the last byte from which a bit was taken.
    bool place_input(uint64_t consumed_bytes)
    {
        if (consumed_bytes > src.taken)
            return false;
        if (src.direct)
            return src.in.seek(consumed_bytes);
        if (consumed_bytes == src.taken)
            return true;
        return src.in.unread(src.taken - consumed_bytes);
    }
};

// One window of compressed bytes: room in front for the unread tail of the
// window before it, then a block read from the source.
struct window {
    std::unique_ptr<uint8_t[]> mem;
    size_t room = 0;      // bytes kept free in front of the block
    size_t cap = 0;       // bytes of one block
    uint8_t* data = nullptr;
    size_t len = 0;       // valid bytes from data on
    size_t fresh = 0;     // bytes of the block just read
    uint64_t pos = 0;     // bit position of the first codeword, from data
    uint64_t dropped = 0; // data-section bytes before data[0]
    bool at_end = false;  // no block follows this one
    size_t chunks = 0;    // chunks the block was read for

    bool allocate(size_t front, size_t block)
    {
        room = front;
        cap = block;
        mem.reset(new (std::nothrow) uint8_t[front + block + DECODE_SLACK]);
        return mem != nullptr;
    }
};

// The chunked many-thread phase of a decoder. Each window of input is cut
// into chunks; the pool decodes them while this thread writes out the
// window before and the first free worker reads the next block; the seams
// are then checked on the pool and chained here. Leaves the decoder's
// source at a verified codeword start from which its single-thread path
// finishes.
class chunked_decode {
public:
    // threads: how many of the pool's threads the section is worth.
    // map_from_threads: the fewest threads that copy into a mapped output.
    chunked_decode(decoder& d, work_pool& pool, int threads, uint64_t chunk_bytes, unsigned shortest,
                   int map_from_threads)
        : d_(d), pool_(pool), threads_(std::clamp(threads, 1, pool.size())),
          chunk_bits_(chunk_bytes * 8), shortest_(shortest), map_from_threads_(std::max(2, map_from_threads))
    {
        // Small chunks come many to a window, so that a window's fixed cost
        // (its hand-overs to the workers) stays small next to its work. Four
        // chunks a thread are enough for that; more only make the two sets
        // of chunk buffers and windows that are faulted in bigger, and the
        // first window, before which nothing is written, and the last, whose
        // write nothing overlaps, longer. The cap bounds the memory whatever
        // the number of CPUs: two windows of at most MAX_CHUNKS_PER_WINDOW
        // chunks, each with room for the output of its shortest codes.
        per_window_ = std::min<size_t>(
            MAX_CHUNKS_PER_WINDOW,
            std::max<size_t>(static_cast<size_t>(std::max(4, 4 * threads_)),
                             static_cast<size_t>(SMALL_WINDOW_BYTES / chunk_bytes)));
        // Codewords that start before the window's limit end inside it.
        margin_bits_ = 4096 + static_cast<uint64_t>(d.tables.max_depth);
        // What a full window leaves unread: the margin and one codeword.
        tail_room_ = static_cast<size_t>(margin_bits_ / 8) + 512;
        full_mark_bits_ = std::max<uint64_t>(1, std::min(MAX_MARK_BITS, chunk_bits_ / 2));
        mark_bits_ = full_mark_bits_;
    }

    // RC_OK once the single-thread path may go on, the sink's failure when
    // a write failed, RC_NO_MEMORY when the hand-over found no memory, or
    // NOT_STARTED when not even the smallest windows could be had.
    int run();

private:
    bool allocate();
    void read_block(window& w);
    bool write_pending(int set);
    // A window's kept outputs copied into the mapped output by tasks of
    // the pool; their bytes mapped first.
    bool map_pending(int set, std::unique_ptr<piece_copy>& copy);
    bool end_pending(int set, std::unique_ptr<piece_copy>& copy);
    int to_serial(window& w, uint64_t pos, window* next);
    size_t place_chunks(const window& w, std::vector<decode_chunk>& chunks, uint64_t lim);
    bool prepare_chunks(window_runs& runs);
    bool decode_chunks(window_runs& runs, window& next, bool prefetch, int cur);
    void check_seams(window_runs& runs);
    void release_chunks();

    decoder& d_;
    work_pool& pool_;
    int threads_;
    uint64_t chunk_bits_;
    unsigned shortest_;
    int map_from_threads_;
    size_t per_window_;
    size_t ramp_ = 0; // chunks of the last block read
    bool inline_seams_ = false; // the last window's seams were short
    uint64_t margin_bits_;
    size_t tail_room_;
    uint64_t full_mark_bits_;
    uint64_t mark_bits_;
    // The output goes into a shared mapping, copied by the pool's tasks;
    // the stretch of the window before is unmapped by one of them.
    bool mapped_ = false;
    std::unique_ptr<output_mapping> map_now_, map_done_;
    window win_[2];
    std::vector<decode_chunk> sets_[2];
    std::vector<byte_piece> pending_[2];
};

bool chunked_decode::allocate()
{
    // Fewer chunks a window, and so less memory, until the buffers fit; two
    // chunks at least, or there are no seams to gain from.
    for (;;) {
        const size_t block_bytes = per_window_ * static_cast<size_t>(chunk_bits_ / 8) + tail_room_;
        bool ok = win_[0].allocate(tail_room_, block_bytes) && win_[1].allocate(tail_room_, block_bytes);
        if (ok) {
            try {
                sets_[0].resize(per_window_);
                sets_[1].resize(per_window_);
                pending_[0].reserve(per_window_);
                pending_[1].reserve(per_window_);
                return true;
            } catch (const std::exception&) {
                release_chunks();
            }
        }
        win_[0].mem.reset();
        win_[1].mem.reset();
        if (per_window_ <= 2)
            return false;
        per_window_ /= 2;
    }
}

void chunked_decode::release_chunks()
{
    for (auto& set : sets_) {
        set.clear();
        set.shrink_to_fit();
    }
}

// The windows grow from two chunks, doubling, to the full count: nothing
// overlaps the read and decode of the first window, after which the one
// writer, the slowest stage, starts; and a small section still has several
// windows whose writes overlap the decoding of the next.
void chunked_decode::read_block(window& w)
{
    ramp_ = std::min(per_window_, ramp_ == 0 ? size_t{2} : 2 * ramp_);
    w.chunks = ramp_;
    const size_t want = std::min(w.cap, ramp_ * static_cast<size_t>(chunk_bits_ / 8) + tail_room_);
    w.fresh = 0;
    w.at_end = false;
    uint8_t* at = w.mem.get() + w.room;
    const size_t got = d_.src.read(at, want);
    w.fresh = got;
    w.at_end = got < want;
}

bool chunked_decode::write_pending(int set)
{
    if (mapped_) {
        std::unique_ptr<piece_copy> copy;
        if (!map_pending(set, copy))
            return false;
        if (mapped_) {
            if (copy) {
                const std::function<void(size_t)> job = [&](size_t j) { copy->run(j); };
                pool_.run(copy->tasks(), job);
            }
            return end_pending(set, copy);
        }
    }
    bool ok = d_.sink.put_all(pending_[set]);
    pending_[set].clear();
    return ok;
}

bool chunked_decode::map_pending(int set, std::unique_ptr<piece_copy>& copy)
{
    const std::vector<byte_piece>& pieces = pending_[set];
    size_t total = 0;
    for (const byte_piece& p : pieces)
        total += p.len;
    if (total == 0)
        return true;
    map_now_ = d_.sink.out.map_next(total);
    if (map_now_ == nullptr) {
        if (d_.sink.out.failed())
            return false;
        // No address space for the stretch: this window's bytes and the
        // rest are written, behind the mapped ones, into the file whose
        // length is set already.
        mapped_ = false;
        return d_.sink.out.map_end();
    }
    copy = std::make_unique<piece_copy>(pieces.data(), pieces.size(), map_now_->data(),
                                        2 * static_cast<size_t>(threads_));
    return true;
}

bool chunked_decode::end_pending(int set, std::unique_ptr<piece_copy>& copy)
{
    pending_[set].clear();
    const bool ok = copy == nullptr || d_.sink.out.map_done(copy->total(), !copy->faulted());
    copy.reset();
    map_done_ = std::move(map_now_);
    return ok;
}

// Hands the bytes from bit pos of w on, and a block read after it, to the
// single-thread path, in the memory of the windows where they fit.
int chunked_decode::to_serial(window& w, uint64_t pos, window* next)
{
    release_chunks();
    const size_t from = static_cast<size_t>(pos >> 3);
    const size_t keep = w.len - from;
    const size_t extra = next ? next->fresh : 0;
    bit_source& src = d_.src;
    if (next == nullptr) {
        std::memmove(w.mem.get(), w.data + from, keep);
        src.adopt(std::move(w.mem), w.room + w.cap, keep);
    } else if (keep <= next->room) {
        uint8_t* base = next->mem.get();
        std::memcpy(base + next->room - keep, w.data + from, keep);
        std::memmove(base, base + next->room - keep, keep + extra);
        src.adopt(std::move(next->mem), next->room + next->cap, keep + extra);
    } else {
        const size_t cap = std::max(SERIAL_IN_BYTES, keep + extra);
        std::unique_ptr<uint8_t[]> mem(new (std::nothrow) uint8_t[cap + DECODE_SLACK]);
        if (!mem)
            return RC_NO_MEMORY;
        std::memcpy(mem.get(), w.data + from, keep);
        std::memcpy(mem.get() + keep, next->mem.get() + next->room, extra);
        src.adopt(std::move(mem), cap, keep + extra);
    }
    src.pos = pos & 7;
    src.dropped = w.dropped + from;
    src.at_end = next ? next->at_end : w.at_end;
    win_[0].mem.reset();
    win_[1].mem.reset();
    return RC_OK;
}

// Cuts the window into chunks; returns how many. Seams lie at multiples of
// the codes' gcd counted from the data's start: with codes all 8 bits long
// every seam is a true boundary. The last chunk runs to the limit, so that
// what stays unread is the margin and the codeword that crosses it.
size_t chunked_decode::place_chunks(const window& w, std::vector<decode_chunk>& chunks, uint64_t lim)
{
    const size_t n = static_cast<size_t>(std::min<uint64_t>(w.chunks, (lim - w.pos) / chunk_bits_));
    const uint64_t g = d_.tables.code_gcd;
    const uint64_t origin = w.dropped * 8;
    for (size_t i = 0; i < n; ++i) {
        decode_chunk& c = chunks[i];
        if (i == 0) {
            c.start = w.pos;
        } else {
            uint64_t at = origin + w.pos + i * chunk_bits_;
            at = (at + g - 1) / g * g;
            c.start = at - origin;
        }
    }
    for (size_t i = 0; i < n; ++i) {
        decode_chunk& c = chunks[i];
        c.end = i + 1 < n ? chunks[i + 1].start : lim;
        c.mark_end = i == 0 ? c.start : std::min(c.start + mark_bits_, c.end);
    }
    return n;
}

// The chunks' memory is had here, before the workers start, so that no
// worker meets an allocation that fails.
bool chunked_decode::prepare_chunks(window_runs& runs)
{
    for (size_t i = 0; i < runs.n; ++i)
        if (!runs.prepare(i))
            return false;
    return true;
}

// The chunks' own runs, LANES at a time, on the pool; meanwhile this thread
// writes out the window before, and, when prefetch is set, task 0 reads the
// next block into next: the transfers overlap each other and the decoding
// instead of following it. The source is touched by no one else until that
// read is done.
bool chunked_decode::decode_chunks(window_runs& runs, window& next, bool prefetch, int cur)
{
    // Up to LANES chunks a task, fewer when there are not that many a
    // thread.
    const size_t lanes = std::clamp<size_t>((runs.n + static_cast<size_t>(threads_) - 1) /
                                                static_cast<size_t>(threads_),
                                            1, LANES);
    const size_t lane_jobs = (runs.n + lanes - 1) / lanes;
    // A mapped output's copies come first, so that they spread over the
    // pool beside the decoding instead of trailing it.
    std::unique_ptr<piece_copy> copy;
    if (mapped_ && !map_pending(1 - cur, copy))
        return false;
    const size_t copies = copy ? copy->tasks() : 0;
    const bool unmap = map_done_ != nullptr;
    const std::function<void(size_t)> job = [&](size_t j) {
        if (prefetch) {
            if (j == 0) {
                read_block(next);
                return;
            }
            --j;
        }
        if (unmap) {
            if (j == 0) {
                map_done_.reset();
                return;
            }
            --j;
        }
        if (j < copies) {
            copy->run(j);
            return;
        }
        j -= copies;
        const size_t first = lanes * j;
        runs.own_runs(first, std::min(lanes, runs.n - first));
    };
    pool_.start(copies + lane_jobs + (prefetch ? 1 : 0) + (unmap ? 1 : 0), job);
    const bool wrote = mapped_ || write_pending(1 - cur);
    // The worker reading the next block counts towards the job's meter,
    // which reports only on this thread.
    pool_.finish(d_.src.in.meter());
    return mapped_ ? end_pending(1 - cur, copy) : wrote;
}

void chunked_decode::check_seams(window_runs& runs)
{
    if (inline_seams_) {
        for (size_t i = 0; i + 1 < runs.n; ++i)
            runs.seam_run(i);
        return;
    }
    const std::function<void(size_t)> job = [&](size_t i) { runs.seam_run(i); };
    pool_.run(runs.n - 1, job);
}

int chunked_decode::run()
{
    if (!allocate())
        return NOT_STARTED;
    // Copies into a mapping gain only where enough threads share them.
    mapped_ = threads_ >= map_from_threads_ && pool_.size() > 1 && d_.sink.out.map_begin(d_.remaining);
    int cur = 0;
    read_block(win_[0]);
    win_[0].data = win_[0].mem.get() + win_[0].room;
    win_[0].len = win_[0].fresh;
    win_[0].pos = 0;
    win_[0].dropped = 0;

    for (;;) {
        window& w = win_[cur];
        window& other = win_[1 - cur];
        std::memset(w.data + w.len, 0, DECODE_SLACK);
        const uint64_t valid = static_cast<uint64_t>(w.len) * 8;
        const uint64_t lim = valid > margin_bits_ ? valid - margin_bits_ : 0;
        if (d_.remaining == 0 || lim <= w.pos || lim - w.pos < 2 * chunk_bits_) {
            if (!write_pending(1 - cur))
                return d_.sink.out.failure();
            return to_serial(w, w.pos, nullptr);
        }
        std::vector<decode_chunk>& chunks = sets_[cur];
        window_runs runs{d_.tables, w.data, valid, chunks.data(), place_chunks(w, chunks, lim),
                         shortest_};
        if (!prepare_chunks(runs)) {
            // Memory ran short: the single-thread path goes on from the
            // window's verified start, with the chunks' memory given back.
            if (!write_pending(1 - cur))
                return d_.sink.out.failure();
            return to_serial(w, w.pos, nullptr);
        }

        const bool prefetched = !w.at_end;
        if (!decode_chunks(runs, other, prefetched, cur))
            return d_.sink.out.failure();
        check_seams(runs);
        decode_stats seen;
        const seam_chain chain = chain_seams(runs, d_.remaining, pending_[cur], &seen);
        inline_seams_ = seen.redone == 0 && seen.sync_bits_sum <= INLINE_SEAM_BITS;
        mark_bits_ = seen.redone > 0 ? full_mark_bits_
                                     : std::clamp(MARK_SPAN_FACTOR * seen.sync_bits_max,
                                                  std::min(MIN_MARK_BITS, full_mark_bits_),
                                                  full_mark_bits_);
        if (d_.stats != nullptr) {
            d_.stats->seams += seen.seams;
            d_.stats->synced += seen.synced;
            d_.stats->redone += seen.redone;
            d_.stats->sync_bits_sum += seen.sync_bits_sum;
            d_.stats->sync_bits_max = std::max(d_.stats->sync_bits_max, seen.sync_bits_max);
        }

        const size_t from = static_cast<size_t>(chain.verified >> 3);
        const size_t tail = w.len - from;
        if (chain.handed_over || tail > other.room) {
            if (!write_pending(cur))
                return d_.sink.out.failure();
            return to_serial(w, chain.verified, prefetched ? &other : nullptr);
        }
        // The next window is this one's unread tail followed by the block
        // just read.
        other.data = other.mem.get() + other.room - tail;
        std::memcpy(other.data, w.data + from, tail);
        other.len = tail + (prefetched ? other.fresh : 0);
        other.pos = chain.verified & 7;
        other.dropped = w.dropped + from;
        if (!prefetched)
            other.at_end = true;
        cur = 1 - cur;
    }
}

// The length of the shortest code of a tree with at least two leaves.
unsigned shortest_code(const tree_node* root)
{
    std::vector<const tree_node*> level{root}, next;
    for (unsigned depth = 0;; ++depth) {
        next.clear();
        for (const tree_node* n : level) {
            if (node_is_leaf(n))
                return depth;
            for (const tree_node* kid : {node_left(n), node_right(n)})
                if (!node_is_null(kid))
                    next.push_back(kid);
        }
        if (next.empty())
            return std::max(1u, depth);
        level.swap(next);
    }
}

// What a failed decode met, from what its source and sink recorded;
// decoded is how many bytes it gave of count.
int record_failure(int rc, const byte_source& in, const byte_sink& out, uint64_t decoded, uint32_t count,
                   bool bad_fill, cause* why)
{
    if ((rc == RC_IO_ERROR || rc == RC_NO_MEMORY) && record_transfer_failure(why, rc, in, out))
        return rc;
    switch (rc) {
    case RC_IO_ERROR:
        if (in.move_failed())
            return fail(why, rc, in.name(), "cannot be placed after its data");
        return fail(why, rc, in.name(),
                    "damaged: the data ends after " + with_commas(decoded) + " of " + with_commas(count) +
                        " bytes");
    case RC_BAD_FORMAT:
        if (bad_fill)
            return fail(why, rc, in.name(), DAMAGED_FILL_REASON);
        return fail(why, rc, in.name(), "damaged: a code leads to no byte");
    case RC_NO_MEMORY:
        return fail(why, rc, "", "not enough memory");
    default:
        return rc;
    }
}

} // namespace

// Without memory for the smallest buffers the decoder cannot run: whatever
// could not be had ends the decode as RC_NO_MEMORY.
int decode_section(byte_source& in, byte_sink& out, const tree_node* tree, uint32_t count,
                   const decode_options& options, decode_stats* stats) try
{
    if (options.section_len != nullptr)
        *options.section_len = node_is_leaf(tree) ? UINT64_MAX : 0;
    if (node_is_null(tree) || count == 0)
        return RC_OK;

    if (node_is_leaf(tree)) {
        // Every code bit would be 0 and carries nothing: no bit is read.
        uint8_t block[1 << 16];
        std::memset(block, node_value(tree), sizeof block);
        uint64_t left = count;
        while (left > 0) {
            size_t n = static_cast<size_t>(std::min<uint64_t>(left, sizeof block));
            if (!out.write(block, n))
                return record_failure(out.failure(), in, out, count - left, count, false, options.why);
            left -= n;
        }
        return RC_OK;
    }

    decoder d(in, out, count, stats);
    decode_build(tree, d.tables, options.table_form);

    // Without a thread count asked for, a section gets a thread for every
    // BYTES_PER_THREAD bytes, up to the CPUs or the context's count. A
    // context's pool serves when it exists or would have no more threads
    // than that; otherwise a small section makes a smaller pool of its own.
    int wanted = options.pool != nullptr ? 0 : options.threads;
    if (wanted <= 0) {
        const int most = options.pool != nullptr ? options.pool->threads() : available_cpus();
        wanted = static_cast<int>(std::clamp<uint64_t>(count / BYTES_PER_THREAD, 1,
                                                      static_cast<uint64_t>(std::max(1, most))));
    }
    const bool shared = options.pool != nullptr &&
                        (options.pool->made() || wanted >= options.pool->threads());
    pool_holder own(wanted);
    pool_holder& holder = shared ? *options.pool : own;
    int threads = shared ? std::min(wanted, holder.threads()) : holder.threads();
    uint64_t chunk_bytes = options.chunk_size > 0 ? std::max<uint64_t>(options.chunk_size, 8)
                                                  : DEFAULT_CHUNK_BYTES;
    // Sections of some size go through the chunked engine even on one
    // thread, whose chunks are decoded four at a time, interleaved; large
    // ones on every CPU allowed.
    bool parallel = options.chunk_size > 0 || count >= CHUNKED_MIN_COUNT;
    if (options.threads <= 0 && count < PARALLEL_MIN_COUNT)
        threads = 1;
    work_pool one(1);
    work_pool* pool = threads > 1 ? holder.get() : nullptr;
    if (pool == nullptr)
        pool = &one;
    // On one thread no load is to be balanced: longer chunks spend less of
    // their time recording codeword starts.
    if (pool->size() == 1 && options.chunk_size == 0)
        chunk_bytes = ONE_THREAD_CHUNK_BYTES;
    const unsigned shortest = shortest_code(tree);
    if (options.chunk_size == 0)
        chunk_bytes = std::min(chunk_bytes, CHUNK_OUT_BYTES * shortest / 8);

    int rc = RC_OK;
    if (parallel) {
        chunked_decode chunked(d, *pool, threads, chunk_bytes, shortest, options.map_from_threads);
        rc = chunked.run();
        if (!out.map_end() && rc == RC_OK)
            rc = out.failure();
        // Without memory for the windows nothing was read: the single-thread
        // path does it all.
        if (rc == NOT_STARTED)
            rc = RC_OK;
    }
    if (rc == RC_OK)
        rc = d.run_serial();
    if (!d.sink.finish() && rc == RC_OK)
        rc = out.failure();
    if (rc == RC_OK && !d.fill_is_clear()) {
        d.bad_fill = true;
        rc = RC_BAD_FORMAT;
    }

    // Where the source is left: right after the last byte from which a bit
    // was taken. A missing bit means every byte up to the end was taken.
    uint64_t consumed;
    if (rc == RC_IO_ERROR || rc == RC_NO_MEMORY)
        consumed = d.src.taken;
    else if (d.no_path)
        consumed = d.src.dropped + d.bad_bit / 8 + 1;
    else
        consumed = (d.src.data_pos() + 7) / 8;
    if (!d.place_input(consumed) && rc == RC_OK)
        rc = RC_IO_ERROR;
    if (rc == RC_OK && options.section_len != nullptr)
        *options.section_len = consumed;
    return rc == RC_OK ? rc : record_failure(rc, in, out, count - d.remaining, count, d.bad_fill, options.why);
} catch (const std::exception&) {
    return record_failure(RC_NO_MEMORY, in, out, 0, count, false, options.why);
}

bool window_runs::prepare(size_t i)
{
    decode_chunk& c = chunks[i];
    const uint64_t next_marks = i + 1 < n ? chunks[i + 1].mark_end - chunks[i + 1].start : 0;
    const uint64_t bits = c.end - c.start + next_marks;
    const size_t need = static_cast<size_t>((bits + shortest - 1) / shortest + chunk_slack_bytes(tables));
    const size_t words = static_cast<size_t>((c.mark_end - c.start + 63) / 64);
    try {
        if (need > c.out_cap) {
            c.out.reset();
            c.out_cap = 0;
            c.out = bytes_for_overwrite(need);
            c.out_cap = need;
        }
        c.marks.reserve(words);
    } catch (const std::exception&) {
        return false;
    }
    return true;
}

namespace {

// A chunk's first stretch, one codeword at a time, recording where its
// codewords start; false when it met a codeword it cannot decode (its
// status says which).
bool begin_run(window_runs& r, size_t i, uint64_t& pos, uint8_t*& out)
{
    decode_chunk& c = r.chunks[i];
    out = c.out.get();
    pos = c.start;
    c.status = DECODE_STOPPED;
    if (c.mark_end > c.start) {
        // prepare reserved the words: no allocation here.
        c.marks.assign(static_cast<size_t>((c.mark_end - c.start + 63) / 64), 0);
        c.status = decode_run_marking(r.tables, r.buf, r.valid, pos, c.mark_end, out,
                                      c.out.get() + c.out_cap, c.marks.data(), c.start, c.mark_end);
    } else {
        c.marks.clear();
    }
    return c.status == DECODE_STOPPED;
}

void end_run(decode_chunk& c, uint64_t pos, uint8_t* out)
{
    c.stop_pos = pos;
    c.out_len = static_cast<size_t>(out - c.out.get());
}

} // namespace

void window_runs::own_run(size_t i)
{
    decode_chunk& c = chunks[i];
    uint64_t pos;
    uint8_t* out;
    if (begin_run(*this, i, pos, out))
        c.status = decode_run(tables, buf, valid, pos, c.end, out, c.out.get() + c.out_cap);
    end_run(c, pos, out);
}

void window_runs::own_runs(size_t first, size_t count)
{
    decode_lane lane[LANES];
    size_t index[LANES];
    int ready = 0;
    for (size_t i = first; i < first + count; ++i) {
        if (ready == static_cast<int>(LANES)) {
            decode_run_lanes(tables, buf, valid, lane, ready);
            for (int k = 0; k < ready; ++k) {
                chunks[index[k]].status = lane[k].status;
                end_run(chunks[index[k]], lane[k].pos, lane[k].out);
            }
            ready = 0;
        }
        decode_chunk& c = chunks[i];
        decode_lane l;
        if (begin_run(*this, i, l.pos, l.out)) {
            l.stop = c.end;
            l.out_end = c.out.get() + c.out_cap;
            lane[ready] = l;
            index[ready++] = i;
        } else {
            end_run(c, l.pos, l.out);
        }
    }
    decode_run_lanes(tables, buf, valid, lane, ready);
    for (int k = 0; k < ready; ++k) {
        chunks[index[k]].status = lane[k].status;
        end_run(chunks[index[k]], lane[k].pos, lane[k].out);
    }
}

void window_runs::seam_run(size_t i)
{
    decode_chunk& c = chunks[i];
    const decode_chunk& next = chunks[i + 1];
    c.met = false;
    c.seam_status = c.status;
    c.seam_pos = c.stop_pos;
    if (c.status != DECODE_STOPPED)
        return;
    // A next chunk without marks (it had no first stretch) cannot be met.
    const uint64_t mark_end = next.marks.empty() ? next.start : next.mark_end;
    uint8_t* out = c.out.get() + c.out_len;
    uint64_t pos = c.stop_pos;
    c.seam_status = decode_run_until_mark(tables, buf, valid, pos, out, c.out.get() + c.out_cap,
                                          next.marks.data(), next.start, mark_end, c.met);
    c.seam_pos = pos;
    c.out_len = static_cast<size_t>(out - c.out.get());
}

seam_chain chain_seams(window_runs& runs, uint64_t& remaining, std::vector<byte_piece>& kept,
                       decode_stats* stats)
{
    decode_chunk* chunks = runs.chunks;
    const size_t n = runs.n;
    seam_chain chain;
    chain.verified = chunks[0].start;
    size_t skip = 0; // bytes of the chunk's output before verified
    for (size_t i = 0; i < n; ++i) {
        decode_chunk& c = chunks[i];
        const bool last = i + 1 == n;
        if (c.status != DECODE_STOPPED || (!last && c.seam_status != DECODE_STOPPED) ||
            c.out_len - skip > remaining) {
            // Past a verified start something went wrong, or the count
            // ends: the exact path takes over from there.
            chain.handed_over = true;
            return chain;
        }
        const size_t k = c.out_len - skip;
        kept.push_back({c.out.get() + skip, k});
        remaining -= k;
        if (last) {
            chain.verified = c.stop_pos;
            return chain;
        }
        decode_chunk& next = chunks[i + 1];
        if (stats)
            ++stats->seams;
        chain.verified = c.seam_pos;
        if (c.met) {
            const uint64_t rel = chain.verified - next.start;
            skip = 0;
            for (uint64_t w = 0; w < rel / 64; ++w)
                skip += static_cast<size_t>(std::popcount(next.marks[static_cast<size_t>(w)]));
            if (rel % 64)
                skip += static_cast<size_t>(std::popcount(
                    next.marks[static_cast<size_t>(rel / 64)] & ((uint64_t{1} << (rel % 64)) - 1)));
            if (stats) {
                ++stats->synced;
                stats->sync_bits_sum += rel;
                stats->sync_bits_max = std::max(stats->sync_bits_max, rel);
            }
        } else {
            // No meeting within the marks: decode the next chunk again from
            // where this one's true decode stands.
            if (stats)
                ++stats->redone;
            skip = 0;
            next.start = chain.verified;
            next.mark_end = chain.verified;
            if (next.end < chain.verified)
                next.end = chain.verified;
            if (!runs.prepare(i + 1)) {
                chain.handed_over = true;
                return chain;
            }
            runs.own_run(i + 1);
            if (i + 2 < n)
                runs.seam_run(i + 1);
        }
    }
    return chain;
}

} // namespace kelb
