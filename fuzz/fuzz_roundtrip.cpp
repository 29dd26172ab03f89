// Arbitrary bytes compressed under each tree style by every encoder and
// expanded again by every decoder must come back unchanged. The encoders must
// also agree byte for byte, since the file format leaves them no freedom.
// The first input byte picks the chunk size and thread count of the fast
// engines, so that their splitting and joining is exercised on small inputs;
// the rest is the data.
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

#include "bintree.h"
#include "decode.h"
#include "decode_fast.h"
#include "encode.h"
#include "encode_fast.h"
#include "header.h"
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

// A whole compressed file: header and tree by the shared writer, then the
// data section by the given encoder.
template <typename Encode>
std::string compress(const std::string& data, int style, Encode encode)
{
    FILE* in = stream_from(data);
    stream_guard in_guard(in);
    FILE* out = empty_stream();
    stream_guard out_guard(out);
    file_header header{};
    header.style = static_cast<int8_t>(style);
    header.n = 1;
    header.name[0] = 'f';
    header.size = static_cast<uint32_t>(data.size());
    int rc = analyse_and_write_header(in, out, header);
    tree_ptr tree(header.tree);
    require(rc == RC_OK, "header and tree are written");
    rewind(in);
    rc = encode(in, out, header.tree, header.size);
    require(rc == RC_OK, "encoding succeeds");
    return contents(out);
}

template <typename Decode>
void expand_and_check(const std::string& packed, const std::string& data, int style, Decode decode)
{
    FILE* in = stream_from(packed);
    stream_guard in_guard(in);
    file_header header{};
    int rc = read_header_and_tree(in, header);
    tree_ptr tree(header.tree);
    require(rc == RC_OK, "a written file reads back");
    require(header.style == style && header.n == 1 && header.name[0] == 'f', "header fields read back");
    require(header.size == data.size(), "size reads back");
    long data_start = ftell(in);
    FILE* out = empty_stream();
    stream_guard out_guard(out);
    rc = decode(in, out, header.tree, header.size);
    require(rc == RC_OK, "decoding a written file succeeds");
    require(contents(out) == data, "round trip gives the input back");
    // The codes end in the file's last byte; a one-leaf tree reads no data bit.
    long end = ftell(in);
    bool one_leaf = node_is_leaf(header.tree);
    require(end == (one_leaf || data.empty() ? data_start : static_cast<long>(packed.size())),
            "decoding stops right after the last byte holding a code bit");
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

    for (int style : {MAX_SIZE, SAVED_SIZE, AUTO_SIZE}) {
        std::string packed = compress(data, style, encode_data_simple);
        require(compress(data, style, encode_data) == packed, "default encoder agrees with the plain one");
        for (const engine_choice& e : {single, parallel}) {
            std::string fast = compress(data, style, [&](FILE* in, FILE* out, tree_node* tree, uint32_t count) {
                encode_options options;
                options.threads = e.threads;
                options.chunk_size = e.chunk_size;
                return encode_data_fast(in, out, tree, count, options);
            });
            require(fast == packed, "fast encoder agrees with the plain one");
        }

        expand_and_check(packed, data, style, decode_data_simple);
        expand_and_check(packed, data, style, decode_data);
        for (const engine_choice& e : {single, parallel}) {
            expand_and_check(packed, data, style, [&](FILE* in, FILE* out, tree_node* tree, uint32_t count) {
                decode_options options;
                options.threads = e.threads;
                options.chunk_size = e.chunk_size;
                return decode_data_fast(in, out, tree, count, options);
            });
        }
    }
    return 0;
}
