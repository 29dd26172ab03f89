// One configuration of the fast engines per fuzz input, taken from a byte of
// the input: running every engine on every input made the targets a hundred
// times slower without checking anything more per configuration. Each target
// compares the chosen engine with the straightforward path (the plain tree
// walk), which is the reference the fast engines must match.
//
// A configuration byte: bits 0-1 the thread count (3: two threads, or three
// when bit 2 is set; else one), bits 2-5 the chunk size (index 0 is the
// entry point the program itself calls, with the engine's own defaults),
// bit 6 the decoder's one-symbol table form instead of the multi-symbol one;
// bit 7 is free (it chose a way of writing that the engines no longer
// have). Three inputs in four run one thread: on inputs
// this small, handing each batch to waiting workers costs more than the rest
// of a run (a 1-byte chunk size makes hundreds of batches), one thread
// already meets every seam through the chunked engine's interleaved lanes,
// and two or three threads meet every hand-over that more would.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

#include "bufferio.h"
#include "decode.h"
#include "encode.h"
#include "engine/decode_fast.h"
#include "engine/encode_fast.h"
#include "platform/work_pool.h"
#include "stream_util.h"

namespace kelb_fuzz {

// Sizes around the engines' limits: the decoder raises anything under 8 to 8,
// and a chunk of one or two codes puts a seam next to every codeword.
inline int thread_count(uint8_t byte) { return (byte & 3) != 3 ? 1 : (byte & 4) != 0 ? 3 : 2; }
inline constexpr uint64_t CHUNK_SIZES[16] = {0, 1, 2, 3, 7, 8, 9, 12, 16, 17, 31, 64, 100, 511, 4096, 65536};

struct engine_choice {
    bool entry_point = true; // the default entry point rather than the options
    int threads = 1;
    uint64_t chunk_size = 0;
    bool one_symbol = false; // the decoder's table form

    std::string describe() const
    {
        if (entry_point)
            return "default entry point";
        return std::to_string(threads) + " thread(s), chunk " + std::to_string(chunk_size) +
               (one_symbol ? ", one-symbol table" : "");
    }
};

// The pools of two and three threads, made on first use and kept for every
// later input, as a context keeps its pool across jobs: starting and joining
// workers for each input cost more than all the rest of a small one, and
// reuse is itself a path the program takes. Null for one thread.
inline kelb::pool_holder* shared_pool(int threads)
{
    static kelb::pool_holder two(2);
    static kelb::pool_holder three(3);
    return threads == 2 ? &two : threads == 3 ? &three : nullptr;
}

inline engine_choice pick_engine(uint8_t byte)
{
    engine_choice c;
    c.threads = thread_count(byte);
    c.chunk_size = CHUNK_SIZES[(byte >> 2) & 15];
    c.entry_point = c.chunk_size == 0 && (byte & 3) == 0;
    c.one_symbol = (byte & 0x40) != 0;
    return c;
}

inline int encode_chosen(FILE* in, FILE* out, kelb::tree_node* tree, uint32_t count, const engine_choice& c)
{
    kelb::bit_stream bits;
    if (c.entry_point)
        return kelb::encode_data(bits, in, out, tree, count);
    kelb::encode_options options;
    options.threads = c.threads;
    options.chunk_size = c.chunk_size;
    options.pool = shared_pool(c.threads);
    return kelb::encode_data(bits, in, out, tree, count, options);
}

inline int decode_chosen(FILE* in, FILE* out, kelb::tree_node* tree, uint32_t count, const engine_choice& c,
                         kelb::decode_stats* stats = nullptr)
{
    kelb::bit_stream bits;
    if (c.entry_point && stats == nullptr)
        return kelb::decode_data(bits, in, out, tree, count);
    kelb::decode_options options;
    options.threads = c.threads;
    options.chunk_size = c.chunk_size;
    options.pool = shared_pool(c.threads);
    options.table_form = c.one_symbol ? kelb::decode_table_form::one_symbol
                                      : kelb::decode_table_form::multi_symbol;
    return kelb::decode_data(bits, in, out, tree, count, options, stats);
}

// A property of the chosen engine. The message, which names the
// configuration, is put together only when the property breaks.
inline void require(bool holds, const char* what, const engine_choice& c)
{
    if (!holds)
        require(false, std::string(what) + " (" + c.describe() + ")");
}

} // namespace kelb_fuzz
