// Descriptor and callback jobs: the compressions count and encode on the
// engines, as a file's do; the expansions run the streaming expander over
// the pieces as they come, so that a socket whose peer keeps it open is
// never waited on past the file's end.
#include "api/stream_jobs.h"

#include <cerrno>
#include <cstring>
#include <memory>

#include "bintree.h"
#include "cause.h"
#include "format.h"
#include "header.h"
#include "result.h"
#include "tree_io.h"
#include "api/job_state.h"
#include "api/jobs.h"
#include "api/names.h"
#include "api/stream_expander.h"
#include "engine/encode_fast.h"
#include "engine/histogram.h"
#include "platform/io.h"
#include "platform/progress.h"

namespace kelb {

namespace {

// The most expand_input asks of one read, and the exact size of its in_buf.
constexpr size_t READ_PIECE = size_t{64} << 10;
// Output room offered to the expander per call. A 64 KiB piece of 1-bit codes restores 524,288
// bytes, twice this room, so one piece can take several calls.
constexpr size_t WRITE_PIECE = size_t{256} << 10;

int stopped(cause* why)
{
    return fail(why, RC_CANCELLED, "", "stopped by the progress callback");
}

// Header and tree from the counts of len bytes, then the codes of the len
// bytes second gives.
int encode_counted(job_context& ctx, const byte_counts& counts, uint64_t len, const std::string& stored_name,
                   int style, byte_source& second, byte_sink& out, job_report& report, progress_meter* meter)
{
    cause* why = &ctx.why();
    file_header header = header_for(stored_name, style, len);
    uint8_t front[MAX_FRONT_LEN];
    size_t front_len = 0;
    int rc = write_front(header, counts, front, sizeof front, front_len, why);
    // Takes ownership before rc is looked at, so the early return also frees a tree that
    // write_front left in the header.
    tree_ptr tree(header.tree);
    if (rc != RC_OK)
        return rc;
    // Last check before the first byte goes out: a stop seen here leaves the sink without even a
    // header.
    if (meter != nullptr && meter->cancelled())
        return stopped(why);
    if (!out.write(front, front_len)) {
        record_transfer_failure(why, RC_IO_ERROR, second, out);
        return RC_IO_ERROR;
    }
    encode_options options;
    options.pool = &ctx.internals().pool;
    options.why = why;
    rc = encode_section(second, out, tree.get(), header.size, options);
    // Asked before rc, so a stop is reported as RC_CANCELLED whatever code the interrupted
    // encoding came back with.
    if (meter != nullptr && meter->cancelled())
        return stopped(why);
    if (rc != RC_OK)
        return rc;
    report.stored_name = stored_name;
    report.original_size = len;
    // The length includes header and tree, so an empty input reports a ratio of infinity, not NaN.
    report.compressed_size = out.written();
    report.ratio = compression_ratio(static_cast<int64_t>(out.written()), len);
    return RC_OK;
}

// The cause of a first pass that ended with got of want bytes.
int short_count(cause* why, const byte_source& in, uint64_t got, uint64_t want)
{
    // An error of -1 carries no system error number and gets a text of its own; any other nonzero
    // value is reported as an errno. With 0 the input simply ended early, the one case that uses
    // got and want.
    if (in.error() == -1)
        return fail(why, RC_IO_ERROR, "", "the read callback failed");
    if (in.error() != 0)
        return fail_system(why, RC_IO_ERROR, "", in.error());
    return fail(why, RC_IO_ERROR, "", "the input ended after " + with_commas(got) + " of " + with_commas(want) +
                                          " bytes");
}

} // namespace

// Gives a descriptor the shape of a read callback: fd points to an int, which must stay alive as
// long as the job reads.
long long read_descriptor(void* fd, void* buf, size_t cap, int& error)
{
    return read_some(*static_cast<int*>(fd), buf, cap, error);
}

int write_descriptor(void* fd, const void* data, size_t len)
{
    const byte_piece piece{static_cast<const uint8_t*>(data), len};
    // Returns 0 for success, so a failure that left errno at 0 becomes -1 and can't pass for a
    // success.
    return write_pieces(*static_cast<int*>(fd), &piece, 1) ? 0 : (errno != 0 ? errno : -1);
}

int compress_descriptor(job_context& ctx, int in_fd, const std::string& stored_name, int style, byte_sink& out,
                        job_report& report, progress_meter* meter)
{
    cause* why = &ctx.why();
    // Compression covers the bytes from the current position to the end, not necessarily the whole
    // file.
    const int64_t start = descriptor_position(in_fd);
    if (start < 0)
        return fail(why, RC_IO_ERROR, "", "the input cannot seek (a pipe, a socket or a terminal?), and "
                                          "compression reads it twice");
    const int64_t end = descriptor_length(in_fd);
    if (end < 0 || !descriptor_seek(in_fd, static_cast<uint64_t>(start)))
        return fail_system(why, RC_IO_ERROR, "", errno);
    // A position behind the end gives an empty input instead of a wrapped length: start 500 and
    // end 300 give 0, start 100 and end 300 give 200.
    const uint64_t len = end > start ? static_cast<uint64_t>(end - start) : 0;
    if (len > MAX_INPUT_LEN)
        return fail(why, RC_IO_ERROR, "", "4 GiB or more cannot be stored");
    // Each byte passes the meter twice, once counted and once encoded: 1,000 bytes make a total of
    // 2,000.
    if (meter != nullptr)
        meter->set_total(2 * len);

    const auto from = static_cast<uint64_t>(start);
    byte_counts counts{};
    byte_source counted = byte_source::of_file(in_fd, from, "", meter);
    const uint64_t got = histogram_read(counted, len, counts, ctx.internals().pool);
    // Must come before the length check: a stopped pass can end short and would be reported as a
    // truncated input.
    if (meter != nullptr && meter->cancelled())
        return stopped(why);
    if (got < len)
        return short_count(why, counted, got, len);
    byte_source encoded = byte_source::of_file(in_fd, from, "", meter);
    const int rc = encode_counted(ctx, counts, len, stored_name, style, encoded, out, report, meter);
    if (rc != RC_OK)
        return rc;
    // Leaves the descriptor just behind the compressed bytes, wherever the two passes left its
    // position.
    if (!descriptor_seek(in_fd, from + len))
        return fail_system(why, RC_IO_ERROR, "", errno);
    return RC_OK;
}

int compress_input(job_context& ctx, const rereadable_input& in, const std::string& stored_name, int style,
                   byte_sink& out, job_report& report, progress_meter* meter)
{
    cause* why = &ctx.why();
    // The length is known only once the first pass has read to the end:
    // the meter counts from the second pass on.
    byte_counts counts{};
    byte_source counted = byte_source::of_reader(in.read, in.user, "");
    // Asking for one byte above the limit tells an input of exactly MAX_INPUT_LEN, which is
    // accepted, from a longer one.
    const uint64_t len = histogram_read(counted, MAX_INPUT_LEN + 1, counts, ctx.internals().pool);
    // The error is nonzero here, so short_count never prints the two lengths.
    if (counted.error() != 0)
        return short_count(why, counted, len, len);
    if (len > MAX_INPUT_LEN)
        return fail(why, RC_IO_ERROR, "", "4 GiB or more cannot be stored");
    if (!in.rewind(in.user))
        return fail(why, RC_IO_ERROR, "", "the rewind callback failed");
    if (meter != nullptr) {
        // The finished first pass is credited at once, so progress starts at half: 1,000 of 2,000.
        meter->set_total(2 * len);
        meter->add(len);
    }
    byte_source encoded = byte_source::of_reader(in.read, in.user, "", meter);
    const int rc = encode_counted(ctx, counts, len, stored_name, style, encoded, out, report, meter);
    if (rc != RC_OK)
        return rc;
    // The second pass must end where the first did.
    uint8_t more;
    // A read of 0 means either the end or a failure, hence the error check after it. The output is
    // already written by now, so a failing result can leave a full sink.
    if (encoded.read(&more, 1) != 0)
        return fail(why, RC_IO_ERROR, "", "the input gave more bytes the second time than the " +
                                              with_commas(len) + " it gave the first");
    if (encoded.error() != 0)
        return short_count(why, encoded, len, len);
    return RC_OK;
}

// Each round reads a new piece only when the last is used up, passes it to the expander, writes
// what was restored, and only then acts on the expander's result.
int expand_input(job_context& ctx, read_fn read, void* user, byte_sink& out, job_report& report,
                 progress_meter* meter)
{
    cause* why = &ctx.why();
    auto stream = std::make_unique<stream_expander>();
    stream->set_limit(ctx.options().expand_limit);
    std::unique_ptr<uint8_t[]> in_buf(new uint8_t[READ_PIECE]);
    std::unique_ptr<uint8_t[]> out_buf(new uint8_t[WRITE_PIECE]);
    size_t in_len = 0;
    size_t in_at = 0;
    bool ended = false;
    bool sized = false;
    for (;;) {
        if (in_at == in_len && !ended) {
            int e = 0;
            const long long got = read(user, in_buf.get(), READ_PIECE, e);
            // A count above the buffer's size is refused too, since feed() would read past in_buf.
            if (got < 0 || static_cast<unsigned long long>(got) > READ_PIECE) {
                if (got < 0 && e != 0)
                    return fail_system(why, RC_IO_ERROR, "", e);
                return fail(why, RC_IO_ERROR, "", "the read callback failed");
            }
            // A read of 0 bytes ends the input. Both in_len and in_at are then 0, so every later
            // round goes to finish(), which may be repeated while output remains.
            ended = got == 0;
            in_len = static_cast<size_t>(got);
            in_at = 0;
        }
        size_t used = 0;
        size_t made = 0;
        int rc;
        if (in_at < in_len)
            rc = stream->feed(in_buf.get() + in_at, in_len - in_at, used, out_buf.get(), WRITE_PIECE, made);
        else
            rc = stream->finish(out_buf.get(), WRITE_PIECE, made);
        in_at += used;
        // Written before rc is examined, so bytes restored ahead of damage still reach the sink.
        if (made > 0 && !out.write(out_buf.get(), made)) {
            if (out.error() == -1)
                return fail(why, RC_IO_ERROR, "", "the write callback failed");
            return fail_system(why, RC_IO_ERROR, "", out.error());
        }
        // Done once, and even if the file fails later: a header refused for its size has still
        // filled in name and length.
        if (stream->header_read() && !sized) {
            sized = true;
            report.stored_name.assign(stream->stored_name());
            report.original_size = stream->original_size();
            // The total is in restored bytes, matching the made bytes added below.
            if (meter != nullptr)
                meter->set_total(stream->original_size());
        }
        if (meter != nullptr) {
            meter->add(made);
            if (meter->cancelled())
                return stopped(why);
        }
        if (rc == RC_OK)
            return RC_OK;
        if (rc != STREAM_MORE) {
            const cause& found = stream->why();
            if (found.system_error != 0)
                return fail_system(why, rc, found.file, found.system_error);
            // The expander may record a failure without a reason; the code's general message
            // stands in for it.
            return fail(why, rc, found.file, found.reason.empty() ? result_text(rc) : found.reason);
        }
    }
}

} // namespace kelb
