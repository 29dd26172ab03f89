// The extract command: reads header and tree, moves an existing file of the
// stored name aside and decodes the data into a new file of that name.
#include "api/expand_job.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "bintree.h"
#include "format.h"
#include "header.h"
#include "result.h"
#include "tree_io.h"
#include "api/job_state.h"
#include "api/names.h"
#include "engine/decode_fast.h"
#include "platform/byte_io.h"
#include "platform/files.h"
#include "platform/fs.h"
#include "platform/io.h"
#include "platform/progress.h"

namespace kelb {

int expand_quiet(job_context& ctx, const char* file_name, expand_info& info)
{
    info.output_name.clear();
    info.backup_name.clear();

    input_file in;
    int rc = open_input(file_name, in);
    if (rc != RC_OK)
        return rc;

    // Header and tree lie within the first MAX_FRONT_LEN bytes: one read.
    uint8_t front[MAX_FRONT_LEN];
    int read_error = 0;
    const size_t got = read_at_all(in.fd(), front, sizeof front, 0, read_error);
    if (read_error != 0)
        return RC_IO_ERROR;
    file_header header{};
    header.tree = node_null();
    size_t front_len = 0;
    rc = read_front(front, got, header, front_len);
    tree_ptr tree(header.tree);
    if (rc != RC_OK)
        return rc;

    char stored[MAX_FNAME_LEN + 1];
    std::memcpy(stored, header.name, header.n);
    stored[header.n] = '\0';

    // The stored name comes from a file that may have been made elsewhere;
    // only its safe form decides where this command writes, and its folders
    // are entered without following links.
    std::string output = safe_output_name(stored);
    if (output.empty())
        return RC_BAD_FORMAT;

    output_file out;
    rc = out.open(output, folder_walk::no_links, in.mode());
    if (rc != RC_OK)
        return rc;

    // The backup name lies in the output's folder: only the last component
    // is cut.
    owned_text backup(make_file_name(output.c_str(), ".bak", 1, MAX_FNAME_LEN));
    std::string backup_leaf;
    const size_t folder_len = output.size() - out.leaf().size();
    const bool usable = backup && std::strcmp(backup.get(), output.c_str()) != 0 &&
                        std::strlen(backup.get()) > folder_len;
    if (usable)
        backup_leaf = backup.get() + folder_len;
    if (out.name_exists()) {
        if (!backup)
            return RC_NO_MEMORY;
        // "old.bak", or a 66-character name without a '.', is its own
        // backup name; and a backup name that is the compressed file would
        // replace the file being read.
        if (!usable || out.entry_is(backup_leaf, in.fd()))
            return RC_IO_ERROR;
        if (out.entry_is(out.leaf(), stream_descriptor(stdout)))
            return RC_IO_ERROR;
    }

    // The job is measured by the compressed bytes read: its one pass.
    progress_expect(in.length());
    byte_source source = byte_source::of_file(in.fd(), front_len);
    byte_sink sink = byte_sink::to_stream(out.stream());
    decode_options options;
    options.pool = &ctx.internals().pool;
    rc = decode_section(source, sink, tree.get(), header.size, options);
    if (rc != RC_OK)
        return rc;

    if (in.close() != 0)
        return RC_IO_ERROR;
    // The existing file moves to its backup name only now, right before
    // the restored file takes its name; an entry that appeared meanwhile
    // is moved aside the same way.
    bool backed_up = false;
    rc = out.commit(backup_leaf, backed_up);
    if (backed_up)
        info.backup_name = backup.get();
    if (rc != RC_OK)
        return rc;
    info.output_name = output;
    return RC_OK;
}

} // namespace kelb
