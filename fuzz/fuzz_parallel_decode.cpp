// The chunked decoder with chunks forced down to a few bytes, so that nearly
// every codeword lies near a seam, over trees taken straight from the input
// (codes up to 255 bits, code lengths sharing a factor, one leaf). Threads
// decode chunks from guessed starts and must fall into step with the true
// codeword boundaries or decode again; whatever the split, the bytes, the
// result code and the place the stream is left must be those of the plain
// tree walk.
//   byte 0: bits 0-1 the thread count (as engine_choice.h), bits 2-5 the chunk size,
//           bit 6 the mode: 0 a valid data section, 1 the input's own bits;
//           bit 7 the chunked decoder's output: 0 a stream, 1 a file that may
//           be mapped (a memory file, which is on the tmpfs of shared memory)
//   byte 1: valid: how often the data repeats; own bits: the symbol count
//   then a tree as the reader takes it, then the data bytes
// A valid section is the data, each byte taken to one of the leaves and
// repeated, encoded by the plain encoder and followed by a few other bytes
// that no decoder may take. The input's own bits may run out before the
// count at any place in any chunk.
#include <algorithm>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "bintree.h"
#include "decode.h"
#include "encode.h"
#include "engine/decode_fast.h"
#include "platform/byte_io.h"
#include "engine_choice.h"
#include "pass_util.h"
#include "result.h"
#include "stream_util.h"
#include "tree_io.h"
#include "tree_util.h"

using namespace kelb;
using namespace kelb_fuzz;
using kelb_fuzz::contents;
using kelb_fuzz::empty_stream;
using kelb_fuzz::require;
using kelb_fuzz::stream_from;
using kelb_fuzz::stream_guard;

namespace {

constexpr size_t CONFIG_BYTES = 2;
// The decoder raises any chunk under 8 bytes to 8; the sizes around one and
// two 64-bit words and a few longer ones.
constexpr uint64_t SEAM_CHUNKS[16] = {8, 9, 10, 11, 12, 13, 15, 16, 17, 20, 24, 31, 32, 33, 48, 64};
// Keeps each input to a few milliseconds however often the data repeats.
constexpr size_t MAX_SYMBOLS = 16384;

struct outcome {
    int rc;
    long position;
    std::string out;
};

outcome decode_section(const std::string& section, tree_node* tree, uint32_t count, const decode_options* fast,
                       decode_stats* stats)
{
    FILE* in = stream_from(section);
    stream_guard in_guard(in);
    FILE* out = empty_stream();
    stream_guard out_guard(out);
    bit_stream bits;
    int rc = fast ? decode_data(bits, in, out, tree, count, *fast, stats) : decode_data_simple(bits, in, out, tree, count);
    long position = ftell(in);
    return {rc, position, contents(out)};
}

// The chunked decoder into an output that may be mapped, as a file job
// restores into a tmpfs. Its length is set before a byte is copied, so a
// failed decode has written only the bytes the sink counted.
outcome decode_mapped(const std::string& section, tree_node* tree, uint32_t count, const decode_options& fast,
                      decode_stats* stats)
{
    // A mapping is used only where its faults can be caught, which the
    // sanitizers' and the fuzzer's own SIGBUS handlers would prevent.
    static const bool bus_default = std::signal(SIGBUS, SIG_DFL) != SIG_ERR;
    (void)bus_default;
    FILE* in = stream_from(section);
    stream_guard in_guard(in);
    FILE* out = empty_stream();
    stream_guard out_guard(out);
    byte_source source = byte_source::of_stream(in);
    byte_sink sink = byte_sink::to_stream(out);
    sink.allow_mapping(UINT64_MAX - 1);
    // A pool of its own: given the shared one, a section this small would
    // be worth one of its threads only, and one thread writes.
    decode_options options = fast;
    options.pool = nullptr;
    options.map_from_threads = 2;
    int rc = kelb::decode_section(source, sink, tree, count, options, stats);
    // A failed write is a format error here, as decode_data gives it.
    if (rc == RC_IO_ERROR && (sink.failed() || source.move_failed()))
        rc = RC_BAD_FORMAT;
    const long position = ftell(in);
    std::string bytes = contents(out);
    if (rc != RC_OK)
        bytes.resize(std::min<size_t>(bytes.size(), sink.written()));
    return {rc, position, bytes};
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, size_t size)
{
    if (size < CONFIG_BYTES + 1)
        return 0;
    decode_options options;
    options.threads = kelb_fuzz::thread_count(bytes[0]);
    options.chunk_size = SEAM_CHUNKS[(bytes[0] >> 2) & 15];
    options.pool = kelb_fuzz::shared_pool(options.threads);
    const bool own_bits = (bytes[0] & 0x40) != 0;

    size_t tree_end = 0;
    tree_ptr tree = kelb_fuzz::tree_from(bytes + CONFIG_BYTES, size - CONFIG_BYTES, tree_end);
    if (!tree)
        return 0;
    tree_node* root = tree.get();
    const size_t data_from = CONFIG_BYTES + tree_end;
    const std::string rest(reinterpret_cast<const char*>(bytes) + data_from, size - data_from);

    std::string section;
    std::string data;
    uint32_t count;
    if (own_bits) {
        section = rest;
        count = bytes[1] < 128 ? bytes[1] * 8u : (bytes[1] - 128u) * 128u;
    } else {
        const std::vector<uint8_t> leaves = kelb_fuzz::distinct_leaves(root);
        if (leaves.empty())
            return 0;
        for (int r = 0; r <= bytes[1] && data.size() + rest.size() <= MAX_SYMBOLS; ++r)
            for (char c : rest)
                data.push_back(static_cast<char>(leaves[static_cast<uint8_t>(c) % leaves.size()]));
        count = static_cast<uint32_t>(data.size());
        FILE* in = stream_from(data);
        stream_guard in_guard(in);
        FILE* out = empty_stream();
        stream_guard out_guard(out);
        require(encode_data_simple(in, out, root, count) == RC_OK, "the plain encoder succeeds over the tree's own leaves");
        section = contents(out);
        section.append("\x5a\xa5\xff", 3);
    }

    const outcome plain = decode_section(section, root, count, nullptr, nullptr);
    decode_stats stats;
    const bool mapped = (bytes[0] & 0x80) != 0;
    const outcome fast = mapped ? decode_mapped(section, root, count, options, &stats)
                                : decode_section(section, root, count, &options, &stats);
    kelb_fuzz::engine_choice config;
    config.entry_point = false;
    config.threads = options.threads;
    config.chunk_size = options.chunk_size;

    if (!own_bits) {
        require(plain.rc == RC_OK && plain.out == data, "the plain decoder gives the data back");
        const long end = node_is_leaf(root) || count == 0 ? 0 : static_cast<long>(section.size() - 3);
        require(plain.position == end, "the plain decoder stops right after the last byte holding a code bit");
    }
    require(fast.rc == plain.rc, "the chunked and plain decoders give the same result code", config);
    require(plain.rc != RC_OK || fast.out == plain.out, "the chunked and plain decoders give the same bytes", config);
    require(plain.rc != RC_OK || fast.position == plain.position,
            "the chunked and plain decoders leave the stream at the same place", config);
    require(plain.rc == RC_OK || plain.out.compare(0, fast.out.size(), fast.out) == 0,
            "a failed chunked decode writes only bytes the plain decoder wrote", config);
    require(stats.seams == stats.synced + stats.redone, "every seam either meets or is decoded again", config);
    return 0;
}
