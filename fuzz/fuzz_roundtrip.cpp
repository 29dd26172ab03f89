// Arbitrary bytes compressed and expanded again must come back unchanged.
// Each input runs one tree style and one configuration of the fast encoder
// and of the fast decoder, chosen by its first bytes, next to the plain tree
// walks: the chosen encoder must write the plain encoder's bytes exactly,
// since the file format leaves no freedom, and both decoders must give the
// input back and leave the stream at the same place. The library's in-memory
// compression and expansion, when the input asks for them, must agree too.
//   byte 0: bits 0-1 the tree style (3 counts as the default), bit 2 the
//           library's in-memory calls as well
//   byte 1: the encoder's configuration, byte 2: the decoder's (engine_choice.h)
//   the rest: the data
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "bintree.h"
#include "decode.h"
#include "encode.h"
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

constexpr size_t CONFIG_BYTES = 3;

// Header and tree by the shared writer, then the data section by the plain
// encoder; the chosen encoder writes its own data section behind the same
// header and tree, which must be the same bytes.
std::string compress(const std::string& data, int style, const engine_choice& choice)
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
    require(analyse_and_write_header(in, out, header) == RC_OK, "header and tree are written");
    tree_ptr tree(header.tree);
    const std::string prefix = contents(out);

    rewind(in);
    require(encode_data_simple(in, out, header.tree, header.size) == RC_OK, "the plain encoder succeeds");
    const std::string reference = contents(out);

    FILE* fast_out = stream_from(prefix);
    stream_guard fast_guard(fast_out);
    require(fseek(fast_out, 0, SEEK_END) == 0, "seek behind the tree");
    rewind(in);
    require(kelb_fuzz::encode_chosen(in, fast_out, header.tree, header.size, choice) == RC_OK,
            "the fast encoder succeeds", choice);
    require(contents(fast_out) == reference, "the fast encoder writes the plain encoder's bytes", choice);
    return reference;
}

void expand_and_check(const std::string& packed, const std::string& data, int style, const engine_choice& choice)
{
    FILE* in = stream_from(packed);
    stream_guard in_guard(in);
    file_header header{};
    int rc = read_header_and_tree(in, header);
    tree_ptr tree(header.tree);
    require(rc == RC_OK, "a written file reads back");
    require(header.style == style && header.n == 1 && header.name[0] == 'f', "header fields read back");
    require(header.size == data.size(), "size reads back");
    const long data_start = ftell(in);
    // The codes end in the file's last byte; a one-leaf tree reads no data bit.
    const bool one_leaf = node_is_leaf(header.tree);
    const long end = one_leaf || data.empty() ? data_start : static_cast<long>(packed.size());
    for (bool plain : {true, false}) {
        require(fseek(in, data_start, SEEK_SET) == 0, "seek to the data section");
        FILE* out = empty_stream();
        stream_guard out_guard(out);
        rc = plain ? decode_data_simple(in, out, header.tree, header.size)
                   : kelb_fuzz::decode_chosen(in, out, header.tree, header.size, choice);
        require(rc == RC_OK, plain ? "the plain decoder expands a written file" : "the fast decoder expands a written file",
                choice);
        require(contents(out) == data, plain ? "the plain decoder gives the input back" : "the fast decoder gives the input back",
                choice);
        require(ftell(in) == end, plain ? "the plain decoder stops right after the last byte holding a code bit"
                                        : "the fast decoder stops right after the last byte holding a code bit",
                choice);
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, size_t size)
{
    if (size < CONFIG_BYTES)
        return 0;
    static constexpr int STYLES[4] = {MAX_SIZE, SAVED_SIZE, AUTO_SIZE, 0};
    const int style = STYLES[bytes[0] & 3];
    const int stored_style = style == 0 ? SAVED_SIZE : style;
    const engine_choice encoder = kelb_fuzz::pick_engine(bytes[1]);
    const engine_choice decoder = kelb_fuzz::pick_engine(bytes[2]);
    const std::string data(reinterpret_cast<const char*>(bytes) + CONFIG_BYTES, size - CONFIG_BYTES);

    const std::string packed = compress(data, stored_style, encoder);
    expand_and_check(packed, data, stored_style, decoder);

    if ((bytes[0] & 4) == 0)
        return 0;
    std::vector<unsigned char> buffer;
    require(kelb_fuzz::compress_memory(data.data(), data.size(), "f", buffer, style) == RC_OK,
            "in-memory compression succeeds");
    require(std::string(buffer.begin(), buffer.end()) == packed, "in-memory compression writes the same file");
    std::string stored;
    require(kelb_fuzz::expand_memory(packed.data(), packed.size(), buffer, &stored) == RC_OK,
            "in-memory expansion succeeds");
    require(std::string(buffer.begin(), buffer.end()) == data && stored == "f", "in-memory round trip");
    return 0;
}
