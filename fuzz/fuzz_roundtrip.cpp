// Arbitrary bytes compressed under each tree style by every encoder and
// expanded again by every decoder must come back unchanged. The encoders must
// also agree byte for byte, since the file format leaves them no freedom,
// and so must the library's in-memory compression and expansion.
// The first input byte picks the chunk size and thread count of the fast
// engines, so that their splitting and joining is exercised on small inputs;
// the rest is the data.
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "bintree.h"
#include "decode.h"
#include "engine/decode_fast.h"
#include "encode.h"
#include "engine/encode_fast.h"
#include "header.h"
#include "api/api.h"
#include "result.h"
#include "stream_util.h"
#include "tree_io.h"

using namespace kelb;
using kelb_fuzz::contents;
using kelb_fuzz::empty_stream;
using kelb_fuzz::require;
using kelb_fuzz::stream_from;
using kelb_fuzz::stream_guard;

namespace {

struct engine_choice {
    int threads;
    uint64_t chunk_size;
};

using encoder = int (*)(bit_stream&, FILE*, FILE*, tree_node*, uint32_t, const engine_choice&);
using decoder = int (*)(bit_stream&, FILE*, FILE*, tree_node*, uint32_t, const engine_choice&);

int plain_encoder(bit_stream& bits, FILE* in, FILE* out, tree_node* tree, uint32_t count, const engine_choice&)
{
    return encode_data_simple(bits, in, out, tree, count);
}
int default_encoder(bit_stream& bits, FILE* in, FILE* out, tree_node* tree, uint32_t count, const engine_choice&)
{
    return encode_data(bits, in, out, tree, count);
}
int fast_encoder(bit_stream& bits, FILE* in, FILE* out, tree_node* tree, uint32_t count, const engine_choice& e)
{
    encode_options options;
    options.threads = e.threads;
    options.chunk_size = e.chunk_size;
    return encode_data_fast(bits, in, out, tree, count, options);
}
int plain_decoder(bit_stream& bits, FILE* in, FILE* out, tree_node* tree, uint32_t count, const engine_choice&)
{
    return decode_data_simple(bits, in, out, tree, count);
}
int default_decoder(bit_stream& bits, FILE* in, FILE* out, tree_node* tree, uint32_t count, const engine_choice&)
{
    return decode_data(bits, in, out, tree, count);
}
int fast_decoder(bit_stream& bits, FILE* in, FILE* out, tree_node* tree, uint32_t count, const engine_choice& e)
{
    decode_options options;
    options.threads = e.threads;
    options.chunk_size = e.chunk_size;
    return decode_data_fast(bits, in, out, tree, count, options);
}

// Header and tree are written once by the shared writer; each encoder then
// writes the data section behind a copy of them. The first encoder's file is
// the reference, and every other one must equal it.
std::string compress(const std::string& data, int style, const std::vector<std::pair<encoder, engine_choice>>& encoders)
{
    FILE* in = stream_from(data);
    stream_guard in_guard(in);
    FILE* head = empty_stream();
    stream_guard head_guard(head);
    file_header header{};
    header.style = static_cast<int8_t>(style);
    header.n = 1;
    header.name[0] = 'f';
    header.size = static_cast<uint32_t>(data.size());
    bit_stream bits;
    int rc = analyse_and_write_header(bits, in, head, header);
    tree_ptr tree(header.tree);
    require(rc == RC_OK, "header and tree are written");
    const std::string prefix = contents(head);

    std::string reference;
    bool first = true;
    for (const auto& [encode, choice] : encoders) {
        FILE* out = stream_from(prefix);
        stream_guard out_guard(out);
        require(fseek(out, 0, SEEK_END) == 0, "seek behind the tree");
        rewind(in);
        require(encode(bits, in, out, header.tree, header.size, choice) == RC_OK, "encoding succeeds");
        std::string packed = contents(out);
        if (first)
            reference = packed;
        else
            require(packed == reference, "every encoder writes the same file");
        first = false;
    }
    return reference;
}

void expand_and_check(const std::string& packed, const std::string& data, int style,
                      const std::vector<std::pair<decoder, engine_choice>>& decoders)
{
    FILE* in = stream_from(packed);
    stream_guard in_guard(in);
    file_header header{};
    bit_stream bits;
    int rc = read_header_and_tree(bits, in, header);
    tree_ptr tree(header.tree);
    require(rc == RC_OK, "a written file reads back");
    require(header.style == style && header.n == 1 && header.name[0] == 'f', "header fields read back");
    require(header.size == data.size(), "size reads back");
    const long data_start = ftell(in);
    // The codes end in the file's last byte; a one-leaf tree reads no data bit.
    const bool one_leaf = node_is_leaf(header.tree);
    const long end = one_leaf || data.empty() ? data_start : static_cast<long>(packed.size());
    for (const auto& [decode, choice] : decoders) {
        require(fseek(in, data_start, SEEK_SET) == 0, "seek to the data section");
        FILE* out = empty_stream();
        stream_guard out_guard(out);
        require(decode(bits, in, out, header.tree, header.size, choice) == RC_OK, "decoding a written file succeeds");
        require(contents(out) == data, "round trip gives the input back");
        require(ftell(in) == end, "decoding stops right after the last byte holding a code bit");
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, size_t size)
{
    if (size == 0)
        return 0;
    static constexpr uint64_t CHUNKS[] = {1, 2, 3, 7, 16, 64, 511, 4096};
    engine_choice parallel{2 + (bytes[0] & 3), CHUNKS[(bytes[0] >> 2) & 7]};
    engine_choice single{1, CHUNKS[(bytes[0] >> 5) & 7]};
    std::string data(reinterpret_cast<const char*>(bytes) + 1, size - 1);

    const std::vector<std::pair<encoder, engine_choice>> encoders = {
        {plain_encoder, single}, {default_encoder, single}, {fast_encoder, single}, {fast_encoder, parallel}};
    const std::vector<std::pair<decoder, engine_choice>> decoders = {
        {plain_decoder, single}, {default_decoder, single}, {fast_decoder, single}, {fast_decoder, parallel}};
    for (int style : {MAX_SIZE, SAVED_SIZE, AUTO_SIZE}) {
        const std::string packed = compress(data, style, encoders);
        expand_and_check(packed, data, style, decoders);

        std::vector<unsigned char> buffer;
        require(compress_buffer(data.data(), data.size(), "f", buffer, style) == RC_OK, "in-memory compression succeeds");
        require(std::string(buffer.begin(), buffer.end()) == packed, "in-memory compression writes the same file");
        std::string stored;
        require(expand_buffer(packed.data(), packed.size(), buffer, &stored) == RC_OK, "in-memory expansion succeeds");
        require(std::string(buffer.begin(), buffer.end()) == data && stored == "f", "in-memory round trip");
    }
    return 0;
}
