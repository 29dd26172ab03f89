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
#include <thread>
#include <vector>

#include "engine/encode_buffer.h"
#include "platform/work_pool.h"
#include "platform/cpus.h"
#include "platform/host_io.h"

namespace kelb {
namespace {

constexpr size_t SUB_TABLES = 4;
// Below this a plain loop wins: clearing and merging the sub-tables costs
// more than it saves.
constexpr size_t SMALL_INPUT = 1024;
// Reads on one thread: a block at least as large as the stream's own buffer
// makes the library read straight into ours, which is page-aligned.
constexpr size_t SERIAL_BLOCK = size_t{1} << 20;
// Threads count a block of this size while the next one is read.
constexpr size_t PARALLEL_BLOCK = size_t{16} << 20;
// Inputs smaller than this are counted on one thread; starting threads costs
// more than they gain.
constexpr uint64_t PARALLEL_MIN = uint64_t{4} << 20;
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

int thread_count(int threads)
{
    return threads > 0 ? threads : available_cpus();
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

// Counts data on pool, one task per TASK_BYTES, each into its own table.
void count_on_pool(work_pool& pool, const unsigned char* data, size_t len, byte_counts& counts,
                   std::vector<byte_counts>& partial)
{
    const size_t tasks = (len + TASK_BYTES - 1) / TASK_BYTES;
    if (partial.size() < tasks)
        partial.resize(tasks);
    pool.run(tasks, [&](size_t k) {
        partial[k] = byte_counts{};
        const size_t from = k * TASK_BYTES;
        histogram_add(data + from, std::min(TASK_BYTES, len - from), partial[k]);
    });
    for (size_t k = 0; k < tasks; ++k)
        for (int v = 0; v < 256; ++v)
            counts[v] += partial[k][v];
}

// The descriptor and position of in when it is a regular file whose position
// is known: only then can pieces of it be read with pread out of order.
bool regular_file_at(FILE* in, int& fd, int64_t& start)
{
    fd = stream_descriptor(in);
    if (!descriptor_is_regular(fd))
        return false;
    start = stream_tell(in);
    return start >= 0;
}

// Threads read and count their own pieces of a regular file with pread, in
// waves of one piece per task; the bytes counted are those before the first
// piece that comes back short (the end of the file or a read error), as if
// they had been read in order. Returns false when in is not a regular file
// whose position is known; nothing has been read then.
bool count_file_on_pool(work_pool& pool, FILE* in, uint64_t limit, size_t piece,
                        byte_counts& counts, uint64_t& total)
{
    int fd;
    int64_t start;
    if (!regular_file_at(in, fd, start))
        return false;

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
            res.got = 0;
            res.counts = byte_counts{};
            uint8_t* buf = buffers.get() + k * piece;
            while (res.got < res.want) {
                const int64_t r = read_at(fd, buf + res.got, res.want - res.got,
                                          start + static_cast<int64_t>(from + res.got));
                if (r <= 0)
                    break;
                res.got += static_cast<size_t>(r);
            }
            histogram_add(buf, res.got, res.counts);
        });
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
// caller count again in waves. Returns false then, or when in is not a
// regular file whose position is known; counts is untouched in both cases.
bool count_file_free(work_pool& pool, FILE* in, uint64_t limit, size_t piece,
                     byte_counts& counts, uint64_t& total)
{
    int fd;
    int64_t start;
    if (!regular_file_at(in, fd, start))
        return false;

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
            size_t got = 0;
            while (got < want) {
                const int64_t r = read_at(fd, buf + got, want - got,
                                          start + static_cast<int64_t>(from + got));
                if (r <= 0)
                    break;
                got += static_cast<size_t>(r);
            }
            if (got < want) {
                short_piece.store(true, std::memory_order_relaxed);
                return;
            }
            histogram_add(buf, got, partial[w]);
        }
    });
    if (short_piece.load(std::memory_order_relaxed))
        return false;
    for (const auto& part : partial)
        for (int v = 0; v < 256; ++v)
            counts[v] += part[v];
    total = limit;
    return true;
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
    const int n = thread_count(threads);
    if (n <= 1 || len < 2 * TASK_BYTES) {
        histogram_add(data, len, counts);
        return;
    }
    work_pool pool(n);
    std::vector<byte_counts> partial;
    count_on_pool(pool, data, len, counts, partial);
}

uint64_t histogram_stream_with(FILE* in, uint64_t limit, byte_counts& counts, int threads,
                               size_t block_size)
{
    const int n = thread_count(threads);
    const bool parallel = n > 1 && (block_size > 0 || limit >= PARALLEL_MIN);
    std::unique_ptr<work_pool> pool;
    if (parallel) {
        pool = std::make_unique<work_pool>(n);
        uint64_t total = 0;
        const size_t piece = block_size > 0 ? block_size : TASK_BYTES;
        if (count_file_free(*pool, in, limit, piece, counts, total))
            return total;
        if (count_file_on_pool(*pool, in, limit, piece, counts, total))
            return total;
    }

    // Anything else is read in order, in blocks; with threads, the next block
    // is read while the pool counts the current one.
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
    if (!buf[0].bytes || (parallel && first < limit && !buf[1].bytes)) {
        // Without memory for blocks, a small buffer on the stack still counts
        // everything.
        unsigned char small[PAGE_SIZE];
        uint64_t total = 0;
        while (total < limit) {
            const size_t want = static_cast<size_t>(std::min<uint64_t>(sizeof small, limit - total));
            const size_t got = std::fread(small, 1, want, in);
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
        b.got = want > 0 ? std::fread(b.bytes.get(), 1, want, in) : 0;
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

    std::vector<byte_counts> partial;
    read_block(buf[0]);
    for (int cur = 0;; cur ^= 1) {
        const bool last = buf[cur].last;
        std::thread reader;
        if (!last && block >= ASYNC_READ_MIN)
            reader = start_or_run([&, next = cur ^ 1] { read_block(buf[next]); });
        count_on_pool(*pool, buf[cur].bytes.get(), buf[cur].got, counts, partial);
        total += buf[cur].got;
        if (reader.joinable())
            reader.join();
        if (last)
            return total;
        if (block < ASYNC_READ_MIN)
            read_block(buf[cur ^ 1]);
    }
}

uint64_t histogram_stream(FILE* in, uint64_t limit, byte_counts& counts)
{
    return histogram_stream_with(in, limit, counts, 0, 0);
}

} // namespace kelb
