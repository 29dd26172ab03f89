// Counting byte values fast. Incrementing one table byte after byte stalls on
// runs of equal bytes (each increment waits for the previous store of the
// same counter), so consecutive bytes go to different sub-tables that are
// summed at the end. Large inputs are read in big blocks, one block ahead of
// the counting, and each block is counted by every thread.
#include "engine/histogram.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <memory>
#include <vector>

#include "engine/encode_buffer.h"
#include "engine/encode_fast.h"
#include "platform/byte_io.h"
#include "platform/io.h"
#include "platform/work_pool.h"

namespace kelb {
namespace {

constexpr size_t SUB_TABLES = 4;
// Below this a plain loop wins: clearing and merging the sub-tables costs
// more than it saves.
constexpr size_t SMALL_INPUT = 1024;
// Reads on one thread, into a page-aligned block: the kernel copies into it
// several times faster than into a buffer that is not, and a stream whose
// own buffer is smaller reads a block this large straight into it.
constexpr size_t SERIAL_BLOCK = size_t{1} << 20;
// Threads count a block of this size while the next one is read.
constexpr size_t PARALLEL_BLOCK = size_t{16} << 20;
// Inputs smaller than this are counted on one thread; starting threads costs
// more than they gain. The encoder keeps them on one thread too.
constexpr uint64_t PARALLEL_MIN = ENCODE_PARALLEL_MIN;
// Work handed to one task of the pool.
constexpr size_t TASK_BYTES = size_t{256} << 10;
// Smaller blocks are read on the calling thread: starting a reader would
// cost more than the overlap gains.
constexpr size_t ASYNC_READ_MIN = size_t{1} << 20;

inline uint64_t load64(const unsigned char* p)
{
    uint64_t v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

} // namespace

void histogram_add(const unsigned char* data, size_t len, byte_counts& counts)
{
    if (len < SMALL_INPUT) {
        for (size_t i = 0; i < len; ++i)
            ++counts[data[i]];
        return;
    }
    // uint32 sub-counts wrap exactly as the uint32 totals do, so the sum is
    // right whatever len is.
    uint32_t t[SUB_TABLES][256] = {};
    size_t i = 0;
    for (; i + 16 <= len; i += 16) {
        const uint64_t a = load64(data + i);
        const uint64_t b = load64(data + i + 8);
        // The byte order of the load does not matter: every byte is counted.
        for (int k = 0; k < 8; k += 2) {
            ++t[0][(a >> (8 * k)) & 0xFF];
            ++t[1][(a >> (8 * k + 8)) & 0xFF];
            ++t[2][(b >> (8 * k)) & 0xFF];
            ++t[3][(b >> (8 * k + 8)) & 0xFF];
        }
    }
    for (; i < len; ++i)
        ++t[0][data[i]];
    for (int v = 0; v < 256; ++v)
        counts[v] += t[0][v] + t[1][v] + t[2][v] + t[3][v];
}

namespace {

// Counts data on pool, one task per TASK_BYTES, each into its own table;
// meter, when given, reports what other threads read meanwhile.
void count_on_pool(work_pool& pool, const unsigned char* data, size_t len, byte_counts& counts,
                   std::vector<byte_counts>& partial, progress_meter* meter = nullptr)
{
    const size_t tasks = (len + TASK_BYTES - 1) / TASK_BYTES;
    if (partial.size() < tasks)
        partial.resize(tasks);
    pool.run(tasks, [&](size_t k) {
        partial[k] = byte_counts{};
        const size_t from = k * TASK_BYTES;
        histogram_add(data + from, std::min(TASK_BYTES, len - from), partial[k]);
    }, meter);
    for (size_t k = 0; k < tasks; ++k)
        for (int v = 0; v < 256; ++v)
            counts[v] += partial[k][v];
}

// Threads read and count their own pieces of a positional source, in waves
// of one piece per task; the bytes counted are those before the first piece
// that comes back short (the end of the file or a read error), as if they
// had been read in order. Returns false when the buffers cannot be had;
// nothing has been read then.
bool count_file_on_pool(work_pool& pool, byte_source& in, uint64_t limit, size_t piece,
                        byte_counts& counts, uint64_t& total)
{
    const size_t tasks = static_cast<size_t>(pool.size()) * 4;
    page_buffer buffers = page_alloc(tasks * piece);
    if (!buffers)
        return false;
    struct piece_result {
        byte_counts counts;
        size_t want;
        size_t got;
    };
    std::vector<piece_result> results(tasks);

    total = 0;
    for (;;) {
        const uint64_t wave_start = total;
        pool.run(tasks, [&](size_t k) {
            piece_result& res = results[k];
            const uint64_t from = wave_start + static_cast<uint64_t>(k) * piece;
            res.want = from < limit ? static_cast<size_t>(std::min<uint64_t>(piece, limit - from)) : 0;
            res.counts = byte_counts{};
            uint8_t* buf = buffers.get() + k * piece;
            res.got = res.want > 0 ? in.read_at(buf, res.want, from) : 0;
            histogram_add(buf, res.got, res.counts);
        }, in.meter());
        for (size_t k = 0; k < tasks; ++k) {
            const piece_result& res = results[k];
            for (int v = 0; v < 256; ++v)
                counts[v] += res.counts[v];
            total += res.got;
            if (res.got < res.want || res.want < piece || total == limit)
                return true;
        }
    }
}

// The same count without a wait between waves: each worker takes the next
// piece as soon as it is done with one, into its own buffer and table. The
// order in which pieces are taken no longer tells which ones lie after a
// short one, so a short piece (the file shrank, or a read failed) makes the
// caller count again in waves. Returns false then, or when the buffers
// cannot be had; counts is untouched in both cases.
bool count_file_free(work_pool& pool, byte_source& in, uint64_t limit, size_t piece,
                     byte_counts& counts, uint64_t& total)
{
    const size_t workers = static_cast<size_t>(pool.size());
    page_buffer buffers = page_alloc(workers * piece);
    if (!buffers)
        return false;
    std::vector<byte_counts> partial(workers);
    const uint64_t pieces = (limit + piece - 1) / piece;
    std::atomic<uint64_t> next{0};
    std::atomic<bool> short_piece{false};
    pool.run(workers, [&](size_t w) {
        uint8_t* buf = buffers.get() + w * piece;
        for (uint64_t k; (k = next.fetch_add(1, std::memory_order_relaxed)) < pieces;) {
            const uint64_t from = k * piece;
            const size_t want = static_cast<size_t>(std::min<uint64_t>(piece, limit - from));
            const size_t got = in.read_at(buf, want, from);
            if (got < want) {
                short_piece.store(true, std::memory_order_relaxed);
                return;
            }
            histogram_add(buf, got, partial[w]);
        }
    }, in.meter());
    if (short_piece.load(std::memory_order_relaxed))
        return false;
    for (const auto& part : partial)
        for (int v = 0; v < 256; ++v)
            counts[v] += part[v];
    total = limit;
    return true;
}

// Reads in order, in blocks; with a pool, the next block is read while the
// pool counts the current one. Without memory for blocks, a small buffer on
// the stack still counts everything.
uint64_t count_in_order(byte_source& in, uint64_t limit, byte_counts& counts, work_pool* pool,
                        size_t block_size)
{
    const bool parallel = pool != nullptr;
    const size_t block = block_size > 0 ? block_size : parallel ? PARALLEL_BLOCK : SERIAL_BLOCK;
    struct read_buffer {
        page_buffer bytes;
        size_t got = 0;
        bool last = false;
    };
    read_buffer buf[2];
    const size_t first = static_cast<size_t>(std::min<uint64_t>(block, limit));
    buf[0].bytes = page_alloc(first);
    if (parallel && first < limit)
        buf[1].bytes = page_alloc(block);
    std::vector<byte_counts> partial;
    bool have_memory = buf[0].bytes && (!parallel || first >= limit || buf[1].bytes);
    if (have_memory && parallel) {
        try {
            partial.resize((block + TASK_BYTES - 1) / TASK_BYTES);
        } catch (const std::exception&) {
            have_memory = false;
        }
    }
    if (!have_memory) {
        unsigned char small[PAGE_SIZE];
        uint64_t total = 0;
        while (total < limit) {
            const size_t want = static_cast<size_t>(std::min<uint64_t>(sizeof small, limit - total));
            const size_t got = in.read(small, want);
            histogram_add(small, got, counts);
            total += got;
            if (got < want)
                break;
        }
        return total;
    }

    uint64_t left = limit;
    // A short block is the end of the file or a read error, and counting
    // stops after it either way.
    auto read_block = [&](read_buffer& b) {
        const size_t want = static_cast<size_t>(std::min<uint64_t>(block, left));
        b.got = want > 0 ? in.read(b.bytes.get(), want) : 0;
        left -= b.got;
        b.last = b.got < want || left == 0;
    };

    uint64_t total = 0;
    if (!parallel) {
        for (;;) {
            read_block(buf[0]);
            histogram_add(buf[0].bytes.get(), buf[0].got, counts);
            total += buf[0].got;
            if (buf[0].last)
                return total;
        }
    }

    read_block(buf[0]);
    for (int cur = 0;; cur ^= 1) {
        const bool last = buf[cur].last;
        small_thread reader;
        if (!last && block >= ASYNC_READ_MIN)
            reader = start_or_run([&, next = cur ^ 1] { read_block(buf[next]); });
        count_on_pool(*pool, buf[cur].bytes.get(), buf[cur].got, counts, partial, in.meter());
        total += buf[cur].got;
        if (reader.joinable())
            reader.join();
        if (last)
            return total;
        if (block < ASYNC_READ_MIN)
            read_block(buf[cur ^ 1]);
    }
}

// A mapped input, counted in place on this thread a block at a time: a
// guarded call and a progress report each. After a fault the counts of the
// last block are partial; the job fails anyway.
uint64_t count_mapped(byte_source& in, uint64_t limit, byte_counts& counts)
{
    struct block {
        const unsigned char* data;
        size_t len;
        byte_counts* counts;
    };
    uint64_t at = 0;
    while (at < limit) {
        block b{in.mapping() + at, static_cast<size_t>(std::min<uint64_t>(SERIAL_BLOCK, limit - at)), &counts};
        const auto count = [](void* arg) {
            const auto* x = static_cast<block*>(arg);
            histogram_add(x->data, x->len, *x->counts);
        };
        if (!in.read_mapped(at, b.len, count, &b))
            return in.ended_at() != UINT64_MAX ? in.ended_at() : at;
        at += b.len;
    }
    return at;
}

} // namespace

void histogram_add_on(work_pool& pool, const unsigned char* data, size_t len,
                      byte_counts& counts)
{
    std::vector<byte_counts> partial;
    count_on_pool(pool, data, len, counts, partial);
}

void histogram_add_parallel(const unsigned char* data, size_t len, byte_counts& counts,
                            int threads)
{
    pool_holder pool(threads);
    work_pool* workers = pool.threads() > 1 && len >= 2 * TASK_BYTES ? pool.get() : nullptr;
    if (workers == nullptr) {
        histogram_add(data, len, counts);
        return;
    }
    try {
        histogram_add_on(*workers, data, len, counts);
    } catch (const std::exception&) {
        histogram_add(data, len, counts);
    }
}

uint64_t histogram_read(byte_source& in, uint64_t limit, byte_counts& counts, pool_holder& pool,
                        size_t block_size)
{
    work_pool* workers = nullptr;
    if (pool.threads() > 1 && (block_size > 0 || limit >= PARALLEL_MIN)) {
        workers = pool.get();
        // A pool that could start no thread is no help.
        if (workers != nullptr && workers->size() == 1)
            workers = nullptr;
    }

    if (in.mapping() != nullptr)
        return count_mapped(in, limit, counts);
    size_t len;
    if (const unsigned char* data = in.memory_left(len)) {
        const size_t n = static_cast<size_t>(std::min<uint64_t>(len, limit));
        if (workers == nullptr || n < 2 * TASK_BYTES) {
            histogram_add(data, n, counts);
            return n;
        }
        try {
            histogram_add_on(*workers, data, n, counts);
        } catch (const std::exception&) {
            // The tables of the tasks could not be had: nothing was added.
            histogram_add(data, n, counts);
        }
        return n;
    }

    if (workers != nullptr && in.positional()) {
        const size_t piece = block_size > 0 ? block_size : TASK_BYTES;
        uint64_t total = 0;
        try {
            if (count_file_free(*workers, in, limit, piece, counts, total))
                return total;
            if (count_file_on_pool(*workers, in, limit, piece, counts, total))
                return total;
        } catch (const std::exception&) {
            // Their tables could not be had, before anything was counted.
        }
    }
    return count_in_order(in, limit, counts, workers, block_size);
}

uint64_t histogram_stream_with(FILE* in, uint64_t limit, byte_counts& counts, int threads,
                               size_t block_size)
{
    pool_holder pool(threads);
    byte_source source = byte_source::of_stream(in);
    return histogram_read(source, limit, counts, pool, block_size);
}

uint64_t histogram_stream(FILE* in, uint64_t limit, byte_counts& counts)
{
    return histogram_stream_with(in, limit, counts, 0, 0);
}

} // namespace kelb
