// The add command: counts the input, writes header and tree, encodes the
// input behind them and reports the ratio. The counting and the encoding run
// on the engines with the pool of the job's context.
#include "api/compress_job.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "bintree.h"
#include "bufferio.h"
#include "encode.h"
#include "header.h"
#include "result.h"
#include "tree_io.h"
#include "api/job_state.h"
#include "api/names.h"
#include "engine/encode_fast.h"
#include "engine/histogram.h"
#include "platform/byte_io.h"
#include "platform/files.h"
#include "platform/fs.h"
#include "platform/io.h"
#include "platform/progress.h"

namespace kelb {
namespace {

// Smaller inputs are read through buffers: mapping them gains nothing
// worth its system calls.
constexpr uint32_t MAP_INPUT_MIN = uint32_t{1} << 20;

} // namespace

int compress_quiet(job_context& ctx, const char* file_name, const char* out_name, int style,
                   compress_info& info)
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

    owned_text derived;
    const char* output = out_name;
    if (*out_name == '\0') {
        derived.reset(make_file_name(file_name, ".kel", 1, MAX_FNAME_LEN));
        if (!derived)
            return RC_NO_MEMORY;
        output = derived.get();
    }

    stream_file in;
    input_facts facts;
    int rc = open_input(file_name, in, facts);
    if (rc != RC_OK)
        return rc;

    // These refusals come before the output is opened: an input that
    // cannot be measured or that the header cannot describe, an output that
    // is the input, and one that the messages would overwrite.
    int64_t early_len = file_size(in.get());
    if (early_len < 0 || static_cast<uint64_t>(early_len) > MAX_INPUT_LEN)
        return RC_IO_ERROR;
    if (same_file(in.get(), output) || is_standard_output(output))
        return RC_IO_ERROR;

    // Written under a temporary name beside the output and renamed over it
    // only when whole: an older archive survives any failure.
    output_file out;
    rc = out.open(output, folder_walk::follow_links, facts.mode);
    if (rc != RC_OK)
        return rc;

    file_header header{};
    header.style = static_cast<int8_t>(style != 0 ? style : SAVED_SIZE);
    header.n = static_cast<uint8_t>(name_len);
    std::memcpy(header.name, file_name, name_len);
    header.tree = node_null();

    int64_t original_len = file_size(in.get());
    if (original_len < 0 || static_cast<uint64_t>(original_len) > MAX_INPUT_LEN)
        return RC_IO_ERROR;
    header.size = static_cast<uint32_t>(original_len);
    // The input is read twice, once to count and once to encode; the two
    // passes cost about the same, so each is half of the job.
    progress_expect(2 * static_cast<uint64_t>(original_len));

    // The coding steps report a failed write as their own failure; a full
    // disk is the output's fault, not the format's.
    pool_holder& pool = ctx.internals().pool;
    // Where both passes run on one thread, an input of some size is mapped
    // and read in place: no copy of it goes through a buffer. Several
    // threads read their own pieces at offsets instead.
    struct input_mapping {
        output_map map;
        ~input_mapping() { (void)unmap_output(map); }
    } mapping;
    const uint8_t* mapped = nullptr;
    if ((pool.threads() == 1 || header.size < ENCODE_PARALLEL_MIN) && header.size >= MAP_INPUT_MIN)
        mapped = map_for_reading(stream_descriptor(in.get()), header.size, mapping.map);
    auto source = [&] {
        return mapped != nullptr ? byte_source::of_mapping(mapped, header.size)
                                 : byte_source::of_stream(in.get());
    };
    errno = 0;
    byte_counts counts{};
    {
        byte_source counted = source();
        histogram_read(counted, header.size, counts, pool);
    }
    bit_stream bits;
    rc = write_header_and_tree(bits, out.stream(), header, counts);
    tree_ptr tree(header.tree);
    if (rc != RC_OK)
        return output_write_failed(out.stream()) ? RC_IO_ERROR : rc;

    std::rewind(in.get());
    errno = 0;
    byte_source encoded = source();
    encode_options options;
    options.pool = &pool;
    rc = mapped != nullptr ? encode_data_from(bits, encoded, out.stream(), tree.get(), header.size, options)
                           : encode_data_with(bits, in.get(), out.stream(), tree.get(), header.size, options);
    if (rc != RC_OK) {
        // An input that ends before its measured length (a file of /sys,
        // one cut short meanwhile) holds less than it said: not a file of
        // that length.
        const bool input_short =
            rc == RC_FAILED && (std::feof(in.get()) || std::ferror(in.get()) || encoded.cut_short());
        return output_write_failed(out.stream()) || input_short ? RC_IO_ERROR : rc;
    }

    // rewind would clear the error flag of a last write that failed.
    if (std::fflush(out.stream()) != 0 || std::ferror(out.stream()))
        return RC_IO_ERROR;
    std::rewind(out.stream());
    int64_t compressed_len = file_size(out.stream());
    if (compressed_len < 0)
        return RC_IO_ERROR;

    if (in.close() != 0)
        return RC_IO_ERROR;
    bool backed_up = false;
    rc = out.commit("", backed_up);
    if (rc != RC_OK)
        return rc;

    info.output_name = output;
    info.original_len = static_cast<uint64_t>(original_len);
    info.compressed_len = compressed_len;
    info.ratio = compression_ratio(compressed_len, info.original_len);
    return RC_OK;
}

} // namespace kelb
