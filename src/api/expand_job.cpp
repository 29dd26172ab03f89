// The extract command: reads header and tree, moves an existing file of the
// stored name aside and decodes the data into a new file of that name.
#include "api/expand_job.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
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
#include "engine/decode_fast.h"
#include "platform/byte_io.h"
#include "platform/files.h"
#include "platform/fs.h"
#include "platform/io.h"
#include "platform/progress.h"

namespace kelb {

namespace {

// Opens a compressed file (a pipe or a terminal is refused rather than
// waited for) and reads its first cap bytes, or all of a shorter file, into
// buf: the front a job decides on before anything else.
int open_compressed(const char* file_name, input_file& in, uint8_t* buf, size_t cap, size_t& got, cause* why)
{
    got = 0;
    if (file_name == nullptr || *file_name == '\0')
        return fail(why, RC_BAD_ARGS, "", "no file name was given");
    const int rc = open_input(file_name, in, why);
    if (rc != RC_OK)
        return rc;
    int read_error = 0;
    got = read_at_all(in.fd(), buf, cap, 0, read_error);
    return read_error != 0 ? fail_system(why, RC_IO_ERROR, file_name, read_error) : RC_OK;
}

} // namespace

int expand_quiet(job_context& ctx, const char* file_name, job_report& report, progress_meter* meter,
                 const output_place* place, bool backup_wanted)
{
    const output_place here;
    if (place == nullptr)
        place = &here;
    cause* why = &ctx.why();
    why->clear();
    // Header and tree lie within the first MAX_FRONT_LEN bytes: one read.
    input_file in;
    uint8_t front[MAX_FRONT_LEN];
    size_t got = 0;
    int rc = open_compressed(file_name, in, front, sizeof front, got, why);
    if (rc != RC_OK)
        return rc;
    file_header header{};
    header.tree = node_null();
    size_t front_len = 0;
    rc = read_front(front, got, header, front_len, nullptr, why);
    tree_ptr tree(header.tree);
    if (rc != RC_OK) {
        name_file(why, file_name);
        return rc;
    }

    char stored[MAX_FNAME_LEN + 1];
    std::memcpy(stored, header.name, header.n);
    stored[header.n] = '\0';

    // The stored name comes from a file that may have been made elsewhere;
    // only its safe form decides where this command writes, and its folders
    // are entered without following links.
    std::string output = safe_output_name(stored, why);
    if (output.empty()) {
        name_file(why, file_name);
        return RC_BAD_FORMAT;
    }

    output_file out;
    out.expect_bytes(header.size);
    rc = out.open(output, folder_walk::no_links, in.mode(), why, *place);
    if (rc != RC_OK)
        return rc;
    // The compressed file's time is the original's, when kelb made it.
    out.keep_time(in.modified());

    // A few bytes can announce 4 GiB: what cannot be had or would not fit
    // is refused before a byte is written.
    const uint64_t limit = ctx.options().expand_limit;
    if (header.size > limit)
        return fail(why, RC_NO_MEMORY, file_name,
                    "the original takes " + with_commas(header.size) + " bytes, more than the expander's limit of " +
                        with_commas(limit));
    const uint64_t room = out.free_space();
    if (header.size > room)
        return fail(why, RC_IO_ERROR, output,
                    "needs " + with_commas(header.size) + " bytes, the file system has " + with_commas(room) +
                        " free");

    // The backup name lies in the output's folder: only the last component
    // is cut.
    owned_text backup(make_file_name(output.c_str(), ".bak", 1, MAX_FNAME_LEN));
    std::string backup_leaf;
    const size_t folder_len = output.size() - out.leaf().size();
    const bool usable = backup && std::strcmp(backup.get(), output.c_str()) != 0 &&
                        std::strlen(backup.get()) > folder_len;
    if (usable)
        backup_leaf = backup.get() + folder_len;
    if (!backup_wanted)
        backup_leaf.clear();
    if (out.name_exists()) {
        if (!backup)
            return fail(why, RC_NO_MEMORY, "", "not enough memory");
        // "old.bak", or a 66-character name without a '.', is its own
        // backup name; and a backup name that is the compressed file would
        // replace the file being read.
        if (backup_wanted && !usable)
            return fail(why, RC_IO_ERROR, output, "is its own backup name: the file of that name cannot be moved aside");
        if (backup_wanted && out.entry_is(backup_leaf, in.fd()))
            return fail(why, RC_IO_ERROR, output,
                        "its backup name \"" + std::string(backup.get()) + "\" is the compressed file being read");
        if (out.entry_is(out.leaf(), stream_descriptor(stdout)))
            return fail(why, RC_IO_ERROR, output, "is this command's standard output");
        // Without a backup the compressed file itself would be lost.
        if (!backup_wanted && out.entry_is(out.leaf(), in.fd()))
            return fail(why, RC_IO_ERROR, output, "is the compressed file being read, which no backup would keep");
    }

    // The job is measured by the compressed bytes read: its one pass.
    if (meter != nullptr)
        meter->set_total(in.length());
    uint64_t section_len = 0;
    rc = with_fewer_threads(
        ctx.internals(),
        [&](pool_holder& threads) {
            byte_source source = byte_source::of_file(in.fd(), front_len, file_name, meter);
            byte_sink sink = byte_sink::to_stream(out.stream(), output.c_str(), meter);
            if (!out.direct())
                sink.allow_mapping(room);
            decode_options options;
            options.pool = &threads;
            options.why = why;
            options.section_len = &section_len;
            return decode_section(source, sink, tree.get(), header.size, options);
        },
        [&] { return out.restart_at(0); });
    // A compressed file that changed while it was read explains whatever
    // the decoding met, and would restore no version of it.
    if (in.changed()) {
        why->clear();
        return fail(why, RC_IO_ERROR, file_name, CHANGED_WHILE_READ);
    }
    if (rc != RC_OK)
        return rc;
    // Bytes behind the data, as a transfer may pad a file with, are left
    // unread; the restore stands, and the remark says so.
    if (section_len != UINT64_MAX && front_len + section_len < in.length())
        remark(why, file_name, bytes_after_data(in.length() - front_len - section_len));

    if (in.close() != 0)
        return fail_system(why, RC_IO_ERROR, file_name, errno);
    // The existing file moves to its backup name only now, right before
    // the restored file takes its name; an entry that appeared meanwhile
    // is moved aside the same way.
    // A job told to stop puts nothing in place, however far it got.
    if (meter != nullptr && meter->cancelled())
        return fail(why, RC_CANCELLED, "", "stopped by the progress callback");
    bool backed_up = false;
    // Without a backup the restored file replaces the existing one as -a
    // replaces an archive: whole, and whatever has the name by then.
    const placing how = backup_wanted ? placing{on_existing::back_up, backup_leaf} : placing{};
    rc = out.commit(how, backed_up, why);
    if (backed_up)
        report.backup_name = backup.get();
    if (rc != RC_OK)
        return rc;
    report.output_name = output;
    return RC_OK;
}

int read_info_quiet(job_context& ctx, const char* file_name, job_report& report)
{
    cause* why = &ctx.why();
    why->clear();
    input_file in;
    uint8_t bytes[MAX_HEADER_LEN];
    size_t got = 0;
    int rc = open_compressed(file_name, in, bytes, sizeof bytes, got, why);
    if (rc != RC_OK)
        return rc;
    file_header header{};
    size_t header_len = 0;
    rc = read_header_from(bytes, got, header, header_len, nullptr, why);
    if (rc != RC_OK) {
        name_file(why, file_name);
        return rc;
    }
    report.stored_name.assign(header.name, header.n);
    report.original_size = header.size;
    report.compressed_size = in.length();
    report.ratio = compression_ratio(static_cast<int64_t>(in.length()), header.size);
    // The header has been read in full: a failing close still leaves
    // everything the listing shows, and the command prints it first.
    return in.close() != 0 ? fail_system(why, RC_IO_ERROR, file_name, errno) : RC_OK;
}

} // namespace kelb
