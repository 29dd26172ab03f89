// Arbitrary bytes taken as a compressed file, through the list path (the
// header alone) and the expand path (header, tree, then the data section into
// a sink). The plain decoder and one configuration of the fast engine must
// give the same result code, and on success the same bytes and the same final
// position in the compressed stream; the library's in-memory expansion must
// give the same result as well. The configuration (engine_choice.h) comes
// from a hash of the whole input, so that the input stays a compressed file
// as it is and a mutation anywhere may try another split of the work.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "bintree.h"
#include "decode.h"
#include "engine_choice.h"
#include "pass_util.h"
#include "header.h"
#include "memory_util.h"
#include "result.h"
#include "stream_util.h"
#include "tree_io.h"

using namespace kelb;
using namespace kelb_fuzz;
using kelb_fuzz::contents;
using kelb_fuzz::empty_stream;
using kelb_fuzz::engine_choice;
using kelb_fuzz::require;
using kelb_fuzz::stream_from;
using kelb_fuzz::stream_guard;

namespace {

// A one-leaf tree needs no data bits, so a header may ask for 4 GiB from a
// file of a dozen bytes; the decoders are linear in the count, and this cap
// keeps such inputs from stalling the fuzzer without hiding any code path.
// An input of max_len (4 KiB) holds at most 32 Ki codewords of one bit or
// more, so only a one-leaf tree ever reaches it.
constexpr uint32_t COUNT_CAP = 64 * 1024;

struct decode_outcome {
    int rc;
    uint32_t size;     // the header's claim, when the header and tree read
    long position; // of the compressed stream after decoding; -1 when the header or tree failed
    std::string out;
};

template <typename Decode>
decode_outcome run_decoder(const uint8_t* data, size_t size, Decode decode)
{
    FILE* in = stream_from(data, size);
    stream_guard in_guard(in);
    file_header header{};
    int rc = read_header_and_tree(in, header);
    tree_ptr tree(header.tree);
    if (rc != RC_OK) {
        require(header.tree == nullptr, "a failed read hands on no tree");
        return {rc, 0, -1, {}};
    }
    require(header.tree != nullptr, "a successful read gives at least one node");
    FILE* out = empty_stream();
    stream_guard out_guard(out);
    uint32_t count = header.size < COUNT_CAP ? header.size : COUNT_CAP;
    rc = decode(in, out, header.tree, count);
    long position = ftell(in);
    std::string bytes = contents(out);
    require(rc != RC_OK || bytes.size() == count, "success writes exactly count bytes");
    require(bytes.size() <= count, "never more than count bytes");
    return {rc, header.size, position, std::move(bytes)};
}

void check_list_path(const uint8_t* data, size_t size)
{
    FILE* in = stream_from(data, size);
    stream_guard guard(in);
    file_header header{};
    int rc = read_header(in, header);
    if (rc != RC_OK)
        return;
    require(header.n >= 1 && header.n <= MAX_FNAME_LEN, "stored name length within 1..66");
    long expected = 5 + header.n + 4 + (header.style == SAVED_SIZE ? 4 : 0);
    require(ftell(in) == expected, "header reader stops right behind the header");
    require(size >= static_cast<size_t>(expected) && std::memcmp(data, "Kel", 3) == 0,
            "a header is accepted only when whole and with its magic");
}

// FNV-1a, folded to the one byte a configuration needs.
uint8_t config_byte(const uint8_t* data, size_t size)
{
    uint32_t h = 2166136261u;
    for (size_t i = 0; i < size; ++i)
        h = (h ^ data[i]) * 16777619u;
    return static_cast<uint8_t>(h ^ (h >> 8) ^ (h >> 16) ^ (h >> 24));
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    check_list_path(data, size);

    decode_outcome simple = run_decoder(data, size, [](FILE* in, FILE* out, tree_node* tree, uint32_t count) {
        return decode_data_simple(in, out, tree, count);
    });
    const engine_choice choice = kelb_fuzz::pick_engine(config_byte(data, size));
    decode_outcome fast = run_decoder(data, size, [&](FILE* in, FILE* out, tree_node* tree, uint32_t count) {
        return kelb_fuzz::decode_chosen(in, out, tree, count, choice);
    });

    require(fast.rc == simple.rc, "fast and plain decoders give the same result code", choice);
    require(simple.rc != RC_OK || fast.out == simple.out,
            "fast and plain decoders give the same bytes", choice);
    require(simple.rc != RC_OK || fast.position == simple.position,
            "fast and plain decoders leave the compressed stream at the same place", choice);
    // After a failure an engine may have written less, never other bytes.
    require(simple.rc == RC_OK || simple.out.compare(0, fast.out.size(), fast.out) == 0,
            "a failed fast decode writes only bytes the plain decoder wrote", choice);

    // The library call with the same cap: a larger claim is refused before
    // anything is decoded.
    std::vector<unsigned char> buffer;
    std::string stored;
    int rc = kelb_fuzz::expand_memory(data, size, buffer, &stored, COUNT_CAP);
    const bool header_read = simple.position >= 0;
    if (!header_read || simple.size <= COUNT_CAP) {
        require(rc == simple.rc, "in-memory expansion gives the decoders' result code");
        require(simple.rc != RC_OK || std::string(buffer.begin(), buffer.end()) == simple.out,
                "in-memory expansion gives the decoders' bytes");
        require(simple.rc != RC_OK || (stored.size() >= 1 && stored.size() <= MAX_FNAME_LEN),
                "in-memory expansion hands on the stored name");
    } else {
        require(rc == RC_NO_MEMORY && buffer.empty(), "a claim over the cap is refused");
    }
    return 0;
}
