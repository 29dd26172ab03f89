// The add command: counts the input, writes header and tree, encodes the
// input behind them and reports the ratio.
#include "api/compress_job.h"

#include <cstdlib>
#include <cstring>
#include <memory>

#include "bintree.h"
#include "bufferio.h"
#include "encode.h"
#include "header.h"
#include "result.h"
#include "tree_io.h"
#include "api/names.h"
#include "platform/files.h"

namespace kelb {

namespace {

struct free_deleter {
    void operator()(char* p) const { std::free(p); }
};

} // namespace

int compress_quiet(const char* file_name, const char* out_name, int style, compress_info& info)
{
    if (file_name == nullptr)
        file_name = "";
    if (out_name == nullptr)
        out_name = "";
    size_t name_len = std::strlen(file_name);
    // The header holds at most MAX_FNAME_LEN name bytes; the command line
    // never passes more, a library caller might.
    if (name_len > static_cast<size_t>(MAX_FNAME_LEN))
        return RC_BAD_ARGS;

    std::unique_ptr<char, free_deleter> derived;
    const char* output = out_name;
    if (*out_name == '\0') {
        derived.reset(make_file_name(file_name, ".kel", 1, MAX_FNAME_LEN));
        if (!derived)
            return RC_NO_MEMORY;
        output = derived.get();
    }

    stream_file in;
    if (!in.open(file_name, "rb") || stream_is_directory(in.get()))
        return RC_IO_ERROR;

    // These refusals come before the output is opened, which would empty it:
    // an input that cannot be measured (a pipe) or that the header cannot
    // describe, and an output that is the input.
    int64_t early_len = file_size(in.get());
    if (early_len < 0 || static_cast<uint64_t>(early_len) > MAX_INPUT_LEN)
        return RC_IO_ERROR;
    if (same_file(in.get(), output))
        return RC_IO_ERROR;

    stream_file out;
    if (!out.open(output, "wb"))
        return RC_IO_ERROR;

    file_header header{};
    header.style = static_cast<int8_t>(style != 0 ? style : SAVED_SIZE);
    header.n = static_cast<uint8_t>(name_len);
    std::memcpy(header.name, file_name, name_len);
    header.tree = node_null();

    int64_t original_len = file_size(in.get());
    if (original_len < 0 || static_cast<uint64_t>(original_len) > MAX_INPUT_LEN)
        return RC_IO_ERROR;
    header.size = static_cast<uint32_t>(original_len);

    bit_stream bits;
    int rc = analyse_and_write_header(bits, in.get(), out.get(), header);
    tree_ptr tree(header.tree);
    if (rc != RC_OK)
        return rc;

    std::rewind(in.get());
    rc = encode_data(bits, in.get(), out.get(), tree.get(), header.size);
    if (rc != RC_OK)
        return rc;

    std::rewind(out.get());
    int64_t compressed_len = file_size(out.get());
    if (compressed_len < 0)
        return RC_IO_ERROR;

    if (in.close() != 0)
        return RC_IO_ERROR;
    if (out.close() != 0)
        return RC_IO_ERROR;

    info.output_name = output;
    info.original_len = static_cast<uint64_t>(original_len);
    info.compressed_len = compressed_len;
    info.ratio = compression_ratio(compressed_len, info.original_len);
    return RC_OK;
}

} // namespace kelb
