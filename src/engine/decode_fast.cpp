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
#include <atomic>
#include <bit>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "bufferio.h"
#include "engine/decode_table.h"
#include "platform/host_io.h"
#include "result.h"
#include "platform/cpus.h"

namespace kelb {
namespace {

constexpr size_t SERIAL_IN_BYTES = size_t{1} << 20;
constexpr size_t OUT_BYTES = size_t{1} << 20;
constexpr uint64_t DEFAULT_CHUNK_BYTES = uint64_t{1} << 17;
constexpr uint64_t ONE_THREAD_CHUNK_BYTES = uint64_t{1} << 18;
// Below this many bytes to produce, threads cost more than they gain...
constexpr uint32_t PARALLEL_MIN_COUNT = uint32_t{8} << 20;
// ...and below this many, chunks decoded interleaved on one thread do.
constexpr uint32_t CHUNKED_MIN_COUNT = uint32_t{1} << 20;
// The longest stretch over which a chunk records its codeword starts; the
// previous chunk must meet one of them within it.
constexpr uint64_t MAX_MARK_BITS = uint64_t{1} << 15;
// Chunks in one window of the input; small chunks fill a window of at least
// SMALL_WINDOW_BYTES.
constexpr uint64_t MAX_CHUNKS_PER_WINDOW = 128;
constexpr uint64_t SMALL_WINDOW_BYTES = uint64_t{1} << 16;
// Chunks one worker decodes at once, interleaved.
constexpr size_t LANES = 4;
// The bit stream reads in blocks of this size and uses nothing of a block
// whose read failed; a failed read here keeps the same whole blocks.
constexpr uint64_t READ_BLOCK = 2048;

// The compressed input: one buffer, refilled by moving the unread tail to
// its front, with the bit position of the next codeword.
struct bit_source {
    FILE* in = nullptr;
    std::unique_ptr<uint8_t[]> buf;
    size_t cap = 0;       // data bytes the buffer holds
    size_t len = 0;       // valid bytes
    uint64_t pos = 0;     // bit position in buf
    uint64_t dropped = 0; // data bytes moved out before buf[0]
    uint64_t taken = 0;   // bytes read from the stream
    bool at_end = false;  // nothing more will come

    void reserve(size_t bytes)
    {
        if (bytes <= cap)
            return;
        auto bigger = std::make_unique_for_overwrite<uint8_t[]>(bytes + DECODE_SLACK);
        if (len > 0)
            std::memcpy(bigger.get(), buf.get(), len);
        std::memset(bigger.get() + len, 0, DECODE_SLACK);
        buf = std::move(bigger);
        cap = bytes;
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
            size_t got = std::fread(buf.get() + len, 1, want, in);
            taken += got;
            len += got;
            if (got < want) {
                at_end = true;
                if (!std::feof(in)) {
                    // What the stream delivered of the block it failed in
                    // is not data.
                    size_t partial = static_cast<size_t>(taken % READ_BLOCK);
                    len -= std::min(partial, got);
                }
            }
        }
        std::memset(buf.get() + len, 0, DECODE_SLACK);
    }

    uint64_t valid_bits() const { return static_cast<uint64_t>(len) * 8; }
    uint64_t data_pos() const { return dropped * 8 + pos; }
};

// The output: bytes gathered into one large buffer, written in big blocks.
// The chunks' outputs of a window go to the file descriptor straight from
// where they were decoded, in one gathering write, rather than through the
// stream's buffer: the copy saved sits on the thread that every window
// waits for. The stream is flushed before the first such write and set to
// the descriptor's position after the last, so it stays a correct FILE.
struct byte_sink {
    FILE* out = nullptr;
    std::unique_ptr<uint8_t[]> buf;
    size_t used = 0;
    bool failed = false;
    int fd = -2;         // -2 not yet looked at, -1 the stream only
    bool bypassed = false; // bytes went past the stream since it was placed

    byte_sink(FILE* f) : out(f), buf(std::make_unique_for_overwrite<uint8_t[]>(OUT_BYTES)) {}

    bool flush()
    {
        if (used > 0 && !failed && std::fwrite(buf.get(), 1, used, out) != used)
            failed = true;
        used = 0;
        return !failed;
    }
    bool put(const uint8_t* p, size_t n)
    {
        if (!flush())
            return false;
        if (n > 0 && std::fwrite(p, 1, n, out) != n)
            failed = true;
        return !failed;
    }
    int direct_fd()
    {
        if (fd == -2) {
            fd = stream_descriptor(out);
            if (fd >= 0 && (std::ferror(out) || std::fflush(out) != 0))
                fd = -1;
        }
        return fd;
    }
    bool put_all(const std::vector<std::pair<const uint8_t*, size_t>>& parts)
    {
        if (!flush())
            return false;
        if (direct_fd() < 0) {
            for (auto [p, n] : parts)
                if (!put(p, n))
                    return false;
            return true;
        }
        // Bytes of this sink may sit in the stream's buffer from the
        // single-thread path; they come first.
        if (!bypassed && std::fflush(out) != 0) {
            failed = true;
            return false;
        }
        bypassed = true;
        io_piece iov[IO_PIECES_MAX];
        size_t i = 0, skip = 0;
        while (i < parts.size()) {
            int k = 0;
            for (size_t j = i; j < parts.size() && k < IO_PIECES_MAX; ++j) {
                size_t off = j == i ? skip : 0;
                iov[k].data = parts[j].first + off;
                iov[k].len = parts[j].second - off;
                ++k;
            }
            const int64_t w = write_gathered(fd, iov, k);
            if (w < 0) {
                failed = true;
                return false;
            }
            if (w == 0) {
                failed = true;
                return false;
            }
            // Step past what went out; a short write resumes mid-part.
            size_t left = static_cast<size_t>(w);
            while (i < parts.size() && left >= parts[i].second - skip) {
                left -= parts[i].second - skip;
                skip = 0;
                ++i;
            }
            skip += left;
        }
        return true;
    }
    // Puts the stream where the descriptor is, after bytes that went past
    // it.
    bool finish()
    {
        if (!flush())
            return false;
        if (!bypassed)
            return true;
        bypassed = false;
        if (std::fflush(out) != 0) {
            failed = true;
            return false;
        }
        const int64_t at = descriptor_position(fd);
        // Where the descriptor has no position, neither has the stream.
        if (at >= 0 && stream_seek(out, at, SEEK_SET) != 0) {
            failed = true;
            return false;
        }
        return true;
    }
};

// Workers for the chunk phases; the calling thread takes jobs as well.
class worker_pool {
public:
    explicit worker_pool(int extra)
    {
        // Fewer threads than asked for only make the work slower.
        try {
            for (int i = 0; i < extra; ++i)
                threads_.emplace_back([this] { work(); });
        } catch (const std::exception&) {
        }
    }
    ~worker_pool()
    {
        {
            std::lock_guard lock(m_);
            quit_ = true;
        }
        wake_.notify_all();
        for (auto& t : threads_)
            t.join();
    }
    worker_pool(const worker_pool&) = delete;
    worker_pool& operator=(const worker_pool&) = delete;

    // Hands out jobs 0..jobs-1 to the workers; finish() makes the caller
    // take what is left and waits for all of them. fn must live until then.
    void start(size_t jobs, const std::function<void(size_t)>& fn)
    {
        {
            std::lock_guard lock(m_);
            job_ = &fn;
            jobs_ = jobs;
            next_.store(0);
            ++generation_;
        }
        wake_.notify_all();
    }
    void finish()
    {
        take(*job_, jobs_);
        std::unique_lock lock(m_);
        done_.wait(lock, [&] { return active_ == 0; });
        job_ = nullptr;
    }
    void run(size_t jobs, const std::function<void(size_t)>& fn)
    {
        start(jobs, fn);
        finish();
    }

private:
    void take(const std::function<void(size_t)>& fn, size_t jobs)
    {
        for (;;) {
            size_t i = next_.fetch_add(1);
            if (i >= jobs)
                return;
            fn(i);
        }
    }
    void work()
    {
        uint64_t seen = 0;
        std::unique_lock lock(m_);
        for (;;) {
            wake_.wait(lock, [&] { return quit_ || (generation_ != seen && job_ != nullptr); });
            if (quit_)
                return;
            seen = generation_;
            const auto* fn = job_;
            size_t jobs = jobs_;
            ++active_;
            lock.unlock();
            take(*fn, jobs);
            lock.lock();
            if (--active_ == 0)
                done_.notify_all();
        }
    }

    std::vector<std::thread> threads_;
    std::mutex m_;
    std::condition_variable wake_, done_;
    const std::function<void(size_t)>* job_ = nullptr;
    size_t jobs_ = 0;
    std::atomic<size_t> next_{0};
    uint64_t generation_ = 0;
    int active_ = 0;
    bool quit_ = false;
};

struct decoder {
    FILE* in;
    bit_source src;
    byte_sink sink;
    decode_tables tables;
    uint64_t remaining;
    decode_stats* stats;
    uint64_t bad_bit = 0; // buffer position of the bit that led nowhere
    bool no_path = false;

    decoder(FILE* i, FILE* o, uint32_t count, decode_stats* s)
        : in(i), sink(o), remaining(count), stats(s)
    {
        src.in = i;
    }

    // Codewords that start before this many bits from the end of the buffer
    // lie wholly inside it.
    uint64_t refill_margin() const { return static_cast<uint64_t>(tables.max_depth) + 64; }

    // Decodes what remains on this thread. RC_OK, RC_IO_ERROR for a missing
    // bit or RC_BAD_FORMAT.
    int run_serial()
    {
        src.reserve(SERIAL_IN_BYTES);
        while (remaining > 0) {
            if (sink.used == OUT_BYTES && !sink.flush())
                return RC_BAD_FORMAT;
            uint64_t valid = src.valid_bits();
            uint64_t stop = UINT64_MAX;
            if (!src.at_end) {
                stop = valid > refill_margin() ? valid - refill_margin() : 0;
                if (src.pos >= stop) {
                    src.refill();
                    continue;
                }
            }
            uint8_t* out = sink.buf.get() + sink.used;
            uint64_t room = std::min<uint64_t>(OUT_BYTES - sink.used, remaining);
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

    // The chunked many-thread phase; leaves src.pos at a verified codeword
    // start from which run_serial finishes.
    int run_parallel(int threads, uint64_t chunk_bytes);

    // Puts the stream right after the last byte from which a bit was taken.
    bool place_input(uint64_t consumed_bytes)
    {
        int64_t back = static_cast<int64_t>(consumed_bytes) - static_cast<int64_t>(src.taken);
        if (back == 0)
            return true;
        return std::fseek(in, static_cast<long>(back), SEEK_CUR) == 0;
    }
};

struct chunk {
    uint64_t start = 0, end = 0;     // speculative start, nominal end (bits in the window)
    uint64_t mark_end = 0;           // marks cover [start, mark_end)
    std::vector<uint64_t> marks;
    std::unique_ptr<uint8_t[]> out;
    size_t out_cap = 0;
    size_t out_len = 0;
    int status = DECODE_STOPPED;     // of its own run
    uint64_t stop_pos = 0;           // where its own run stopped
    int seam_status = DECODE_STOPPED; // of the run on into the next chunk
    bool met = false;                // that run met a start of the next chunk
    uint64_t seam_pos = 0;           // where it met or gave up

    void make_room(size_t n)
    {
        if (n > out_cap) {
            out = std::make_unique_for_overwrite<uint8_t[]>(n);
            out_cap = n;
        }
    }
};

// One window of compressed bytes: room in front for the unread tail of the
// window before it, then a block read from the stream.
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

    void allocate(size_t front, size_t block)
    {
        room = front;
        cap = block;
        mem = std::make_unique_for_overwrite<uint8_t[]>(front + block + DECODE_SLACK);
    }
};

int decoder::run_parallel(int threads, uint64_t chunk_bytes)
{
    const uint64_t chunk_bits = chunk_bytes * 8;
    // Small chunks come many to a round, so that a round's fixed cost (two
    // hand-overs to the workers) stays small next to its work. Four chunks
    // a thread are enough for that; more only make the two sets of chunk
    // buffers and windows that are faulted in bigger, and the first round,
    // before which nothing is written, and the last, whose write nothing
    // overlaps, longer.
    // The cap bounds the memory whatever the number of CPUs: two windows of
    // at most MAX_CHUNKS_PER_WINDOW chunks, each with room for eight output
    // bytes per input byte.
    const size_t per_window = std::min<size_t>(
        MAX_CHUNKS_PER_WINDOW,
        std::max<size_t>(static_cast<size_t>(std::max(4, 4 * threads)),
                         static_cast<size_t>(SMALL_WINDOW_BYTES / chunk_bytes)));
    // Codewords that start before the window's limit end inside it.
    const uint64_t margin_bits = 4096 + static_cast<uint64_t>(tables.max_depth);
    // What a full window leaves unread: the margin and one codeword.
    const size_t tail_room = static_cast<size_t>(margin_bits / 8) + 512;
    const size_t block_bytes = per_window * static_cast<size_t>(chunk_bytes) + tail_room;
    const uint64_t mark_bits = std::max<uint64_t>(1, std::min(MAX_MARK_BITS, chunk_bits / 2));
    const uint64_t g = tables.code_gcd;
    const uint64_t slack_syms = 2 * static_cast<uint64_t>(tables.max_depth) + 64;

    window win[2];
    win[0].allocate(tail_room, block_bytes);
    win[1].allocate(tail_room, block_bytes);
    std::vector<chunk> sets[2] = {std::vector<chunk>(per_window), std::vector<chunk>(per_window)};
    std::vector<std::pair<const uint8_t*, size_t>> pending[2];
    worker_pool pool(threads - 1);

    auto read_block = [&](window& w) {
        w.fresh = 0;
        w.at_end = false;
        uint8_t* at = w.mem.get() + w.room;
        while (w.fresh < w.cap) {
            size_t want = w.cap - w.fresh;
            size_t got = std::fread(at + w.fresh, 1, want, in);
            src.taken += got;
            w.fresh += got;
            if (got < want) {
                w.at_end = true;
                if (!std::feof(in))
                    w.fresh -= std::min(static_cast<size_t>(src.taken % READ_BLOCK), got);
                break;
            }
        }
    };
    auto write_pending = [&](int set) {
        bool ok = sink.put_all(pending[set]);
        pending[set].clear();
        return ok;
    };
    // Hands the bytes from bit pos of w on, and a block read after it, to
    // the single-thread path.
    auto to_serial = [&](const window& w, uint64_t pos, const window* next) {
        size_t from = static_cast<size_t>(pos >> 3);
        size_t keep = w.len - from;
        size_t extra = next ? next->fresh : 0;
        size_t cap = std::max(SERIAL_IN_BYTES, keep + extra);
        auto mem = std::make_unique_for_overwrite<uint8_t[]>(cap + DECODE_SLACK);
        std::memcpy(mem.get(), w.data + from, keep);
        if (extra > 0)
            std::memcpy(mem.get() + keep, next->mem.get() + next->room, extra);
        std::memset(mem.get() + keep + extra, 0, DECODE_SLACK);
        src.buf = std::move(mem);
        src.cap = cap;
        src.len = keep + extra;
        src.pos = pos & 7;
        src.dropped = w.dropped + from;
        src.at_end = next ? next->at_end : w.at_end;
    };

    int cur = 0;
    read_block(win[0]);
    win[0].data = win[0].mem.get() + win[0].room;
    win[0].len = win[0].fresh;
    win[0].pos = 0;
    win[0].dropped = 0;

    for (;;) {
        window& w = win[cur];
        window& other = win[1 - cur];
        std::vector<chunk>& chunks = sets[cur];
        const uint8_t* buf = w.data;
        std::memset(w.data + w.len, 0, DECODE_SLACK);
        const uint64_t valid = static_cast<uint64_t>(w.len) * 8;
        const uint64_t lim = valid > margin_bits ? valid - margin_bits : 0;
        if (remaining == 0 || lim <= w.pos || lim - w.pos < 2 * chunk_bits) {
            if (!write_pending(1 - cur))
                return RC_BAD_FORMAT;
            to_serial(w, w.pos, nullptr);
            return RC_OK;
        }
        // The last chunk runs to the limit, so that what stays unread is
        // the margin and the codeword that crosses it.
        size_t n = static_cast<size_t>(std::min<uint64_t>(per_window, (lim - w.pos) / chunk_bits));

        // Seams at multiples of the codes' gcd counted from the data's
        // start: with codes all 8 bits long every seam is a true boundary.
        const uint64_t origin = w.dropped * 8;
        for (size_t i = 0; i < n; ++i) {
            chunk& c = chunks[i];
            if (i == 0) {
                c.start = w.pos;
            } else {
                uint64_t at = origin + w.pos + i * chunk_bits;
                at = (at + g - 1) / g * g;
                c.start = at - origin;
            }
        }
        for (size_t i = 0; i < n; ++i) {
            chunk& c = chunks[i];
            c.end = i + 1 < n ? chunks[i + 1].start : lim;
            c.mark_end = i == 0 ? c.start : std::min(c.start + mark_bits, c.end);
        }

        // A chunk's first stretch, one codeword at a time, recording where
        // its codewords start; false when it met a codeword it cannot
        // decode (its status says which).
        auto begin_run = [&](size_t i, uint64_t& pos, uint8_t*& out) {
            chunk& c = chunks[i];
            uint64_t next_marks = i + 1 < n ? chunks[i + 1].mark_end - chunks[i + 1].start : 0;
            c.make_room(static_cast<size_t>(c.end - c.start + next_marks + slack_syms));
            out = c.out.get();
            pos = c.start;
            c.status = DECODE_STOPPED;
            if (c.mark_end > c.start) {
                c.marks.assign(static_cast<size_t>((c.mark_end - c.start + 63) / 64), 0);
                c.status = decode_run_marking(tables, buf, valid, pos, c.mark_end, out,
                                              c.out.get() + c.out_cap, c.marks.data(), c.start,
                                              c.mark_end);
            }
            return c.status == DECODE_STOPPED;
        };
        auto end_run = [&](size_t i, uint64_t pos, uint8_t* out) {
            chunk& c = chunks[i];
            c.stop_pos = pos;
            c.out_len = static_cast<size_t>(out - c.out.get());
        };
        auto own_run = [&](size_t i) {
            chunk& c = chunks[i];
            uint64_t pos;
            uint8_t* out;
            if (begin_run(i, pos, out))
                c.status = decode_run(tables, buf, valid, pos, c.end, out, c.out.get() + c.out_cap);
            end_run(i, pos, out);
        };
        // Chunks go to the workers LANES at a time, decoded interleaved.
        std::function<void(size_t)> lanes_job = [&](size_t j) {
            size_t first = LANES * j;
            decode_lane lane[LANES];
            size_t index[LANES];
            int ready = 0;
            for (size_t i = first; i < n && i < first + LANES; ++i) {
                chunk& c = chunks[i];
                decode_lane l;
                if (begin_run(i, l.pos, l.out)) {
                    l.stop = c.end;
                    l.out_end = c.out.get() + c.out_cap;
                    lane[ready] = l;
                    index[ready++] = i;
                } else {
                    end_run(i, l.pos, l.out);
                }
            }
            decode_run_lanes(tables, buf, valid, lane, ready);
            for (int k = 0; k < ready; ++k) {
                chunks[index[k]].status = lane[k].status;
                end_run(index[k], lane[k].pos, lane[k].out);
            }
        };
        // A chunk without memory for its output is one the exact path
        // decodes: nothing may be thrown out of a worker.
        std::function<void(size_t)> lanes_run = [&](size_t j) {
            try {
                lanes_job(j);
            } catch (const std::exception&) {
                for (size_t i = LANES * j; i < n && i < LANES * (j + 1); ++i) {
                    chunks[i].status = DECODE_OUT_FULL;
                    chunks[i].out_len = 0;
                }
            }
        };
        std::function<void(size_t)> seam_run = [&](size_t i) {
            chunk& c = chunks[i];
            const chunk& next = chunks[i + 1];
            c.met = false;
            c.seam_status = c.status;
            if (c.status != DECODE_STOPPED)
                return;
            uint8_t* out = c.out.get() + c.out_len;
            uint64_t pos = c.stop_pos;
            c.seam_status = decode_run_until_mark(tables, buf, valid, pos, out,
                                                  c.out.get() + c.out_cap, next.marks.data(),
                                                  next.start, next.mark_end, c.met);
            c.seam_pos = pos;
            c.out_len = static_cast<size_t>(out - c.out.get());
        };

        // While the workers decode this window, this thread writes out the
        // last one and the first worker free reads the next block: the file
        // transfers overlap each other and the decoding instead of
        // following it. Job 0 is the read; the stream is touched by no one
        // else until it is done.
        const bool prefetched = !w.at_end;
        const size_t lane_jobs = (n + LANES - 1) / LANES;
        std::function<void(size_t)> window_job = [&](size_t j) {
            if (!prefetched)
                lanes_run(j);
            else if (j == 0)
                read_block(other);
            else
                lanes_run(j - 1);
        };
        pool.start(lane_jobs + (prefetched ? 1 : 0), window_job);
        bool wrote = write_pending(1 - cur);
        pool.finish();
        if (!wrote)
            return RC_BAD_FORMAT;
        pool.run(n - 1, seam_run);

        // Chain the verified starts from the true one.
        uint64_t verified = chunks[0].start;
        size_t skip = 0; // bytes of the chunk's output before verified
        bool handed_over = false;
        for (size_t i = 0; i < n && !handed_over; ++i) {
            chunk& c = chunks[i];
            bool last = i + 1 == n;
            if (c.status != DECODE_STOPPED || (!last && c.seam_status != DECODE_STOPPED) ||
                c.out_len - skip > remaining) {
                // Past a verified start something went wrong, or the count
                // ends: the exact path takes over from there.
                handed_over = true;
                break;
            }
            size_t kept = c.out_len - skip;
            pending[cur].push_back({c.out.get() + skip, kept});
            remaining -= kept;
            if (last) {
                verified = c.stop_pos;
                break;
            }
            chunk& next = chunks[i + 1];
            if (stats)
                ++stats->seams;
            if (c.met) {
                verified = c.seam_pos;
                uint64_t rel = verified - next.start;
                skip = 0;
                for (uint64_t k = 0; k < rel / 64; ++k)
                    skip += static_cast<size_t>(std::popcount(next.marks[static_cast<size_t>(k)]));
                if (rel % 64)
                    skip += static_cast<size_t>(std::popcount(
                        next.marks[static_cast<size_t>(rel / 64)] & ((uint64_t{1} << (rel % 64)) - 1)));
                if (stats) {
                    ++stats->synced;
                    stats->sync_bits_sum += rel;
                    stats->sync_bits_max = std::max(stats->sync_bits_max, rel);
                }
            } else {
                // No meeting within the marks: decode the next chunk again
                // from where this one's true decode stands.
                if (stats)
                    ++stats->redone;
                verified = c.seam_pos;
                skip = 0;
                next.start = verified;
                next.mark_end = verified;
                if (next.end < verified)
                    next.end = verified;
                own_run(i + 1);
                if (i + 2 < n)
                    seam_run(i + 1);
            }
        }

        size_t from = static_cast<size_t>(verified >> 3);
        size_t tail = w.len - from;
        if (handed_over || tail > other.room) {
            if (!write_pending(cur))
                return RC_BAD_FORMAT;
            to_serial(w, verified, prefetched ? &other : nullptr);
            return RC_OK;
        }
        // The next window is this one's unread tail followed by the block
        // just read.
        other.data = other.mem.get() + other.room - tail;
        std::memcpy(other.data, w.data + from, tail);
        other.len = tail + (prefetched ? other.fresh : 0);
        other.pos = verified & 7;
        other.dropped = w.dropped + from;
        if (!prefetched)
            other.at_end = true;
        cur = 1 - cur;
    }
}

} // namespace

namespace {

int decode_any(FILE* in, FILE* out, tree_node* tree, uint32_t count,
               const decode_options& options, decode_stats* stats)
{
    if (node_is_null(tree))
        return RC_OK;

    if (node_is_leaf(tree)) {
        // Every code bit would be 0 and carries nothing: no bit is read.
        uint8_t block[1 << 16];
        std::memset(block, node_value(tree), sizeof block);
        uint64_t left = count;
        while (left > 0) {
            size_t n = static_cast<size_t>(std::min<uint64_t>(left, sizeof block));
            if (std::fwrite(block, 1, n, out) != n)
                return RC_BAD_FORMAT;
            left -= n;
        }
        return RC_OK;
    }
    // The read pass claims the bit stream for the length of the decode, so
    // that the decoder refuses while another pass is open and nothing else
    // uses the bit stream meanwhile. It fetches nothing: this engine reads
    // the stream itself, and the pass, ending with nothing fetched, moves
    // nothing.
    if (bio_set_mode(in, BIO_READ) != RC_OK)
        return RC_BAD_FORMAT;
    struct pass_guard {
        FILE* in;
        bool open = true;
        int end()
        {
            open = false;
            return bio_set_mode(in, BIO_READ_END);
        }
        ~pass_guard()
        {
            if (open)
                bio_set_mode(in, BIO_READ_END);
        }
    } pass{in};
    if (count == 0)
        return pass.end() == RC_OK ? RC_OK : RC_BAD_FORMAT;

    decoder d(in, out, count, stats);
    decode_build(tree, d.tables);

    int threads = options.threads > 0 ? options.threads : available_cpus();
    uint64_t chunk_bytes = options.chunk_size > 0 ? std::max<uint64_t>(options.chunk_size, 8)
                                                  : DEFAULT_CHUNK_BYTES;
    // Sections of some size go through the chunked engine even on one
    // thread, whose chunks are decoded two at a time, interleaved; large
    // ones on every CPU allowed.
    bool parallel = options.chunk_size > 0 || count >= CHUNKED_MIN_COUNT;
    if (options.threads <= 0 && count < PARALLEL_MIN_COUNT)
        threads = 1;
    // On one thread no load is to be balanced: longer chunks spend less of
    // their time recording codeword starts.
    if (threads == 1 && options.chunk_size == 0)
        chunk_bytes = ONE_THREAD_CHUNK_BYTES;

    int rc = RC_OK;
    if (parallel)
        rc = d.run_parallel(threads, chunk_bytes);
    if (rc == RC_OK)
        rc = d.run_serial();
    if (!d.sink.finish() && rc == RC_OK)
        rc = RC_BAD_FORMAT;

    // Where the stream is left: right after the last byte from which a bit
    // was taken. A missing bit means every byte up to the end was taken.
    uint64_t consumed;
    if (rc == RC_IO_ERROR)
        consumed = d.src.taken;
    else if (d.no_path)
        consumed = d.src.dropped + d.bad_bit / 8 + 1;
    else
        consumed = (d.src.data_pos() + 7) / 8;
    if (pass.end() != RC_OK && rc == RC_OK)
        rc = RC_BAD_FORMAT;
    if (!d.place_input(consumed) && rc == RC_OK)
        rc = RC_BAD_FORMAT;
    return rc;
}

} // namespace

int decode_data_fast(FILE* in, FILE* out, tree_node* tree, uint32_t count,
                     const decode_options& options, decode_stats* stats)
{
    // Without memory for its buffers the decoder cannot run, as the bit
    // stream cannot open a pass without its buffer.
    try {
        return decode_any(in, out, tree, count, options, stats);
    } catch (const std::exception&) {
        return RC_BAD_FORMAT;
    }
}

int decode_data_fast(FILE* in, FILE* out, tree_node* tree, uint32_t count,
                     const decode_options& options)
{
    return decode_data_fast(in, out, tree, count, options, nullptr);
}

} // namespace kelb
