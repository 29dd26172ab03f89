// The add command: counts the input, writes header and tree, encodes the
// input behind them and reports the ratio. The counting and the encoding run
// on the engines with the pool of the job's context.
#include "api/compress_job.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "bintree.h"
#include "cause.h"
#include "format.h"
#include "header.h"
#include "result.h"
#include "tree_io.h"
#include "api/job_state.h"
#include "api/jobs.h"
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

// Smaller inputs are read at offsets: mapping them gains nothing worth its
// system calls.
constexpr uint32_t MAP_INPUT_MIN = uint32_t{1} << 20;

} // namespace

int compress_quiet(job_context& ctx, const char* file_name, const char* out_name, int style,
                   job_report& report, progress_meter* meter, const output_place* place)
{
    const output_place here;
    if (place == nullptr)
        place = &here;
    const bool elsewhere = place->folder_fd >= 0 || !place->folder.empty();
    cause* why = &ctx.why();
    why->clear();
    if (file_name == nullptr)
        file_name = "";
    if (out_name == nullptr)
        out_name = "";
    size_t name_len = std::strlen(file_name);
    // The header holds at most MAX_FNAME_LEN name bytes; the command line
    // never passes more, a library caller might.
    if (name_len > static_cast<size_t>(MAX_FNAME_LEN))
        return fail(why, RC_BAD_ARGS, file_name, "the name is longer than the 66 bytes a compressed file stores");
    if (!valid_style(style))
        return fail(why, RC_BAD_ARGS, "", "the tree style " + std::to_string(style) + " is not one of 0 to 3");

    owned_text derived;
    const char* output = out_name;
    if (*out_name == '\0') {
        derived.reset(make_file_name(file_name, ".kel", 1, MAX_FNAME_LEN));
        if (!derived)
            return fail(why, RC_NO_MEMORY, "", "not enough memory");
        output = derived.get();
    }

    input_file in;
    int rc = open_input(file_name, in, why);
    if (rc != RC_OK)
        return rc;

    // These refusals come before the output is opened: an input that the
    // header cannot describe, an output that is the input, and one that
    // the messages would overwrite.
    if (beyond_max_input(in.length()))
        return fail(why, RC_IO_ERROR, file_name, "4 GiB or more cannot be stored");
    if (!elsewhere && same_file(in.fd(), output))
        return fail(why, RC_IO_ERROR, file_name, "is the output of this command");
    if (!elsewhere && is_standard_output(output))
        return fail(why, RC_IO_ERROR, output, "is this command's standard output");

    // Written under a temporary name beside the output and renamed over it
    // only when whole: an older archive survives any failure.
    output_file out;
    rc = out.open(output, folder_walk::follow_links, in.mode(), why, *place);
    if (rc != RC_OK)
        return rc;
    // Under another folder the output's name means another file: the same
    // refusals, made in the output's folder.
    if (elsewhere && out.entry_is(out.leaf(), in.fd()))
        return fail(why, RC_IO_ERROR, file_name, "is the output of this command");
    if (elsewhere && out.entry_is(out.leaf(), stream_descriptor(stdout)))
        return fail(why, RC_IO_ERROR, output, "is this command's standard output");
    out.keep_time(in.modified());

    file_header header{};
    header.style = static_cast<int8_t>(style != 0 ? style : SAVED_SIZE);
    header.n = static_cast<uint8_t>(name_len);
    std::memcpy(header.name, file_name, name_len);
    header.size = static_cast<uint32_t>(in.length());
    header.tree = node_null();
    // The input is read twice, once to count and once to encode; the two
    // passes cost about the same, so each is half of the job.
    if (meter != nullptr)
        meter->set_total(2 * in.length());

    // Several threads read their pieces of the input at its offsets into
    // their own buffers. Where one thread makes both passes, an input of
    // some size is mapped and read in place instead: copying it through a
    // buffer twice costs that thread about a tenth of the job.
    pool_holder& pool = ctx.internals().pool;
    input_mapping mapping;
    if ((pool.threads() == 1 || header.size < ENCODE_PARALLEL_MIN) && header.size >= MAP_INPUT_MIN)
        (void)mapping.map(in.fd(), header.size);
    const auto source = [&] {
        return mapping.data() != nullptr ? byte_source::of_mapped_file(in.fd(), mapping, file_name, meter)
                                         : byte_source::of_file(in.fd(), 0, file_name, meter);
    };
    byte_counts counts{};
    {
        byte_source counted = source();
        // An input that ends before its measured length (a file of /sys,
        // one cut short meanwhile) holds less than it said: not a file of
        // that length.
        const uint64_t got = histogram_read(counted, header.size, counts, pool);
        if (counted.error() != 0)
            return fail_system(why, RC_IO_ERROR, file_name, counted.error());
        if (got < header.size)
            return fail(why, RC_IO_ERROR, file_name,
                        "ended after " + with_commas(got) + " of " + with_commas(header.size) + " bytes");
    }
    uint8_t front[MAX_FRONT_LEN];
    size_t front_len = 0;
    rc = write_front(header, counts, front, sizeof front, front_len, why);
    tree_ptr tree(header.tree);
    if (rc != RC_OK)
        return rc;

    byte_sink sink = byte_sink::to_stream(out.stream(), output, meter);
    if (!sink.write(front, front_len))
        return fail_system(why, sink.failure(), output, sink.error());
    uint64_t compressed_bytes = 0;
    rc = with_fewer_threads(
        ctx.internals(),
        [&](pool_holder& threads) {
            byte_sink data = byte_sink::to_stream(out.stream(), output, meter);
            byte_source encoded = source();
            encode_options options;
            options.pool = &threads;
            options.why = why;
            const int encoded_rc = encode_section(encoded, data, tree.get(), header.size, options);
            compressed_bytes = front_len + data.written();
            return encoded_rc;
        },
        [&] { return out.restart_at(front_len); });
    // A byte without a code can only come from a file that changed after
    // it was counted: a failure of the file, not of the program.
    if (rc == RC_FAILED) {
        why->code = RC_IO_ERROR;
        return RC_IO_ERROR;
    }
    if (rc != RC_OK)
        return rc;
    // Bytes that changed while the codes of others were counted would make
    // a compressed file of no version of it.
    if (in.changed())
        return fail(why, RC_IO_ERROR, file_name, CHANGED_WHILE_READ);

    // rewind would clear the error flag of a last write that failed.
    if (std::fflush(out.stream()) != 0)
        return fail_system(why, RC_IO_ERROR, output, errno);
    if (std::ferror(out.stream()))
        return fail(why, RC_IO_ERROR, output, "a write to it failed");
    // A FIFO or a device has no length to measure: what it was given is
    // the compressed file.
    int64_t compressed_len = static_cast<int64_t>(compressed_bytes);
    if (!out.direct()) {
        std::rewind(out.stream());
        compressed_len = file_size(out.stream());
        if (compressed_len < 0)
            return fail_system(why, RC_IO_ERROR, output, errno);
    }

    if (in.close() != 0)
        return fail_system(why, RC_IO_ERROR, file_name, errno);
    // A job told to stop puts nothing in place, however far it got.
    if (meter != nullptr && meter->cancelled())
        return fail(why, RC_CANCELLED, "", "stopped by the progress callback");
    bool backed_up = false;
    rc = out.commit(placing{}, backed_up, why);
    if (rc != RC_OK)
        return rc;

    report.output_name = output;
    report.stored_name = file_name;
    report.original_size = in.length();
    report.compressed_size = static_cast<uint64_t>(compressed_len);
    report.ratio = compression_ratio(compressed_len, in.length());
    return RC_OK;
}

} // namespace kelb
