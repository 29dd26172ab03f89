// The multi-symbol decode table against the one-symbol table and the plain
// tree walk, over trees taken straight from the input (codes up to 255 bits,
// any shape, missing children). The kernel runs on both table forms from
// bits the input picks (true codeword starts or not), with stops and output
// limits anywhere, one lane at a time and interleaved, recording codeword
// starts or not: each run must end alike on both forms. The file-level
// decoder then runs on both forms and must give decode_data_simple's result
// code, bytes and stream position (on a valid section, which the other
// targets hold the plain walk to, the data and the section's end).
//   byte 0: bits 0-3 the chunk size of the file-level decoder (0: the
//           decoder's own choice), bit 6 the mode: 0 a valid data section,
//           1 the input's own bits
//   byte 1: valid: how often the data repeats; own bits: the symbol count
//   byte 2: the seed of the kernel runs' starts, stops and limits
//   then a tree as the reader takes it, then the data bytes
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "bintree.h"
#include "decode.h"
#include "encode.h"
#include "engine/decode_fast.h"
#include "engine/decode_table.h"
#include "pass_util.h"
#include "result.h"
#include "stream_util.h"
#include "tree_io.h"
#include "tree_util.h"

using namespace kelb;
using kelb_fuzz::contents;
using kelb_fuzz::empty_stream;
using kelb_fuzz::require;
using kelb_fuzz::stream_from;
using kelb_fuzz::stream_guard;

namespace {

constexpr size_t CONFIG_BYTES = 3;
// Chunks of a few bytes put a seam, and a lane's end, next to nearly every
// codeword; 0 leaves the split to the decoder.
constexpr uint64_t CHUNKS[16] = {0, 8, 9, 12, 16, 17, 24, 31, 32, 33, 48, 64, 100, 257, 1024, 4096};
constexpr size_t MAX_SYMBOLS = 2048;
constexpr int SINGLE_RUNS = 8;
constexpr int LANES = 4;

// A small generator of the kernel runs' parameters.
struct splitmix {
    uint64_t s;
    uint64_t next()
    {
        uint64_t z = (s += 0x9E3779B97F4A7C15ull);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
        return z ^ (z >> 31);
    }
    uint64_t below(uint64_t n) { return n == 0 ? 0 : next() % n; }
};

struct run_end {
    int status;
    uint64_t pos;
    uint64_t bad;
    std::vector<uint8_t> out;
    std::vector<uint64_t> marks;
    bool operator==(const run_end&) const = default;
};

struct run_ask {
    uint64_t start, stop;
    size_t cap;
    uint64_t mark_end; // == start: no marks
};

run_ask pick_run(splitmix& rng, uint64_t valid, uint32_t count)
{
    run_ask a;
    // A quarter of the runs from the data's start, the true decode's first
    // codeword; the others from any bit.
    a.start = rng.below(4) == 0 ? 0 : rng.below(valid);
    const uint64_t span = valid - a.start + 80;
    a.stop = rng.below(4) == 0 ? UINT64_MAX : a.start + rng.below(span);
    a.cap = rng.below(4) == 0 ? rng.below(16) : rng.below(static_cast<uint64_t>(count) + 64);
    a.mark_end = a.start;
    return a;
}

run_end kernel_run(const decode_tables& t, const std::vector<uint8_t>& buf, uint64_t valid, const run_ask& a)
{
    run_end e{0, a.start, 0, std::vector<uint8_t>(a.cap), {}};
    uint8_t* o = e.out.data();
    if (a.mark_end > a.start) {
        e.marks.assign(static_cast<size_t>((a.mark_end - a.start + 63) / 64), 0);
        e.status = decode_run_marking(t, buf.data(), valid, e.pos, a.stop, o, o + a.cap, e.marks.data(),
                                      a.start, a.mark_end);
    } else {
        e.status = decode_run(t, buf.data(), valid, e.pos, a.stop, o, o + a.cap, &e.bad);
        if (e.status == DECODE_STOPPED || e.status == DECODE_OUT_FULL)
            e.bad = 0;
    }
    e.out.resize(static_cast<size_t>(o - e.out.data()));
    return e;
}

struct outcome {
    int rc;
    long position;
    std::string out;
};

outcome decode_file(const std::string& section, tree_node* tree, uint32_t count, const decode_options* fast)
{
    FILE* in = stream_from(section);
    stream_guard in_guard(in);
    FILE* out = empty_stream();
    stream_guard out_guard(out);
    bit_stream bits;
    const int rc = fast ? decode_data(bits, in, out, tree, count, *fast)
                        : decode_data_simple(bits, in, out, tree, count);
    const long position = ftell(in);
    return {rc, position, contents(out)};
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, size_t size)
{
    if (size < CONFIG_BYTES + 1)
        return 0;
    const bool own_bits = (bytes[0] & 0x40) != 0;
    size_t tree_end = 0;
    tree_ptr tree = kelb_fuzz::tree_from(bytes + CONFIG_BYTES, size - CONFIG_BYTES, tree_end);
    if (!tree)
        return 0;
    tree_node* root = tree.get();
    const size_t data_from = CONFIG_BYTES + tree_end;
    const std::string rest(reinterpret_cast<const char*>(bytes) + data_from, size - data_from);

    std::string section;
    uint32_t count;
    // What the plain tree walk gives: known for a valid section.
    outcome expected;
    if (own_bits) {
        section = rest;
        count = bytes[1] < 128 ? bytes[1] * 8u : (bytes[1] - 128u) * 128u;
    } else {
        const std::vector<uint8_t> leaves = kelb_fuzz::distinct_leaves(root);
        if (leaves.empty())
            return 0;
        std::string data;
        for (int r = 0; r <= bytes[1] && data.size() + rest.size() <= MAX_SYMBOLS; ++r)
            for (char c : rest)
                data.push_back(static_cast<char>(leaves[static_cast<uint8_t>(c) % leaves.size()]));
        count = static_cast<uint32_t>(data.size());
        FILE* in = stream_from(data);
        stream_guard in_guard(in);
        FILE* out = empty_stream();
        stream_guard out_guard(out);
        // The fast encoder: the other targets hold it to the plain one.
        bit_stream bits;
        require(encode_data(bits, in, out, root, count) == RC_OK, "the encoder succeeds over the tree's own leaves");
        section = contents(out);
        expected = {RC_OK, node_is_leaf(root) || count == 0 ? 0 : static_cast<long>(section.size()), data};
        // Bytes that no decoder may take.
        section.append("\x5a\xa5\xff", 3);
    }

    // The kernel on both forms; a one-leaf tree never reaches it.
    if (!node_is_leaf(root) && !section.empty()) {
        decode_tables multi, one;
        decode_build(root, multi);
        decode_build(root, one, decode_table_form::one_symbol);
        std::vector<uint8_t> buf(section.begin(), section.end());
        buf.resize(buf.size() + DECODE_SLACK, 0);
        const uint64_t valid = static_cast<uint64_t>(section.size()) * 8;
        splitmix rng{bytes[2] * 0x100000001B3ull + size};

        for (int i = 0; i < SINGLE_RUNS; ++i) {
            run_ask a = pick_run(rng, valid, count);
            if (i % 4 == 3)
                a.mark_end = a.start + rng.below(valid - a.start + 40);
            require(kernel_run(multi, buf, valid, a) == kernel_run(one, buf, valid, a),
                    "a kernel run ends alike on the multi-symbol and the one-symbol table");
        }

        decode_lane lanes[LANES];
        run_ask asked[LANES];
        std::vector<uint8_t> outs[LANES];
        const int n = 2 + static_cast<int>(rng.below(LANES - 1));
        for (int k = 0; k < n; ++k) {
            asked[k] = pick_run(rng, valid, count);
            outs[k].resize(asked[k].cap);
            lanes[k].pos = asked[k].start;
            lanes[k].stop = asked[k].stop;
            lanes[k].out = outs[k].data();
            lanes[k].out_end = outs[k].data() + asked[k].cap;
        }
        decode_run_lanes(multi, buf.data(), valid, lanes, n);
        for (int k = 0; k < n; ++k) {
            const run_end want = kernel_run(one, buf, valid, asked[k]);
            require(lanes[k].status == want.status && lanes[k].pos == want.pos &&
                        std::vector<uint8_t>(outs[k].data(), lanes[k].out) == want.out,
                    "an interleaved lane on the multi-symbol table ends as its run alone on the one-symbol table");
        }
    }

    decode_options options;
    options.threads = 1;
    options.chunk_size = CHUNKS[bytes[0] & 15];
    const outcome plain = own_bits ? decode_file(section, root, count, nullptr) : expected;
    const outcome multi = decode_file(section, root, count, &options);
    options.table_form = decode_table_form::one_symbol;
    const outcome one = decode_file(section, root, count, &options);
    require(multi.rc == one.rc && multi.out == one.out && multi.position == one.position,
            "the decoder ends alike on the multi-symbol and the one-symbol table");
    require(multi.rc == plain.rc, "the fast and plain decoders give the same result code");
    require(multi.out == plain.out, "the fast and plain decoders give the same bytes");
    require(multi.position == plain.position, "the fast and plain decoders leave the stream at the same place");
    return 0;
}
