// The chunks of the many-thread decoder and the steps over them that need no
// threads: the kernel runs of one window's chunks, and the chaining of their
// verified starts across the seams. decode_fast.cpp spreads the runs over
// its pool; tests drive the steps directly.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "engine/decode_fast.h"
#include "engine/decode_table.h"
#include "platform/io.h"

namespace kelb {

struct decode_chunk {
    uint64_t start = 0, end = 0;      // speculative start, nominal end (bits in the window)
    uint64_t mark_end = 0;            // marks cover [start, mark_end)
    std::vector<uint64_t> marks;
    std::unique_ptr<uint8_t[]> out;
    size_t out_cap = 0;
    size_t out_len = 0;
    int status = DECODE_STOPPED;      // of its own run
    uint64_t stop_pos = 0;            // where its own run stopped
    int seam_status = DECODE_STOPPED; // of the run on into the next chunk
    bool met = false;                 // that run met a start of the next chunk
    uint64_t seam_pos = 0;            // where it met or gave up
};

// Output bytes a chunk may produce beyond one per shortest code of its
// range: the codewords that the kernel finishes past its stop.
inline uint64_t chunk_slack_bytes(const decode_tables& t)
{
    return 2 * static_cast<uint64_t>(t.max_depth) + 64;
}

// The kernel runs over the chunks [0, n) of one window of compressed bits.
struct window_runs {
    const decode_tables& tables;
    const uint8_t* buf;  // the window, readable DECODE_SLACK bytes past valid
    uint64_t valid;      // bits of data in buf
    decode_chunk* chunks;
    size_t n;
    // The shortest code's length: a chunk's output needs a byte for this
    // many bits of its range, not for every bit.
    unsigned shortest = 1;

    // Room for the output of chunk i and for its marks; false when the
    // memory cannot be had (the chunk is then left as it was).
    bool prepare(size_t i);
    // Chunk i's own run from its start to its end, marking where its
    // codewords start over its first stretch. prepare(i) must have
    // succeeded.
    void own_run(size_t i);
    // Chunks [first, first + count) at once, their lookups interleaved.
    void own_runs(size_t first, size_t count);
    // The run of chunk i on past its end until it meets a codeword start
    // that chunk i + 1 marked, or gives up at the end of the marks.
    void seam_run(size_t i);
};

// Where chaining a window's chunks ended: every output up to verified
// (a true codeword start in the window) is in kept; handed_over when a
// chunk failed or the count ran out before the window's end, so that the
// exact path takes over from verified.
struct seam_chain {
    uint64_t verified = 0;
    bool handed_over = false;
};

// Chains the true codeword starts from chunk 0's start (which must be true)
// across the seams: a chunk's output is kept from the point where the run
// of the chunk before it met one of its marks; a chunk not met within its
// marks is decoded again from where the true decode stands. Outputs kept
// are appended to kept and their bytes taken off remaining. Runs on the
// calling thread; the chunks' own runs and seam runs must be done.
seam_chain chain_seams(window_runs& runs, uint64_t& remaining, std::vector<byte_piece>& kept,
                       decode_stats* stats);

} // namespace kelb
