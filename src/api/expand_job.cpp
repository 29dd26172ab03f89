// The extract command: reads header and tree, moves an existing file of the
// stored name aside and decodes the data into a new file of that name.
#include "api/expand_job.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "bintree.h"
#include "bufferio.h"
#include "decode.h"
#include "header.h"
#include "result.h"
#include "tree_io.h"
#include "api/job_state.h"
#include "api/names.h"
#include "platform/files.h"
#include "platform/fs.h"
#include "platform/progress.h"

namespace kelb {

int backup_file_quiet(const char* name, std::string& backup_name)
{
    return backup_file_quiet(name, backup_name, nullptr);
}

int backup_file_quiet(const char* name, std::string& backup_name, FILE* keep)
{
    owned_text backup(make_file_name(name, ".bak", 1, MAX_FNAME_LEN));
    if (!backup)
        return RC_NO_MEMORY;
    // "old.bak", or a 66-character name without a '.', is its own backup
    // name: removing the old backup would delete the file itself.
    if (std::strcmp(backup.get(), name) == 0)
        return RC_IO_ERROR;
    if (keep != nullptr && same_file(keep, backup.get()))
        return RC_IO_ERROR;

    switch (probe_file(backup.get())) {
    case 1:
        if (std::remove(backup.get()) != 0)
            return RC_IO_ERROR;
        break;
    case -1:
        return RC_IO_ERROR;
    default:
        break;
    }
    if (std::rename(name, backup.get()) != 0)
        return RC_IO_ERROR;
    backup_name = backup.get();
    return RC_OK;
}

int expand_quiet(job_context& ctx, const char* file_name, expand_info& info)
{
    char stored[MAX_FNAME_LEN + 1];
    std::memset(stored, 0, sizeof stored);
    info.output_name.clear();
    info.backup_name.clear();

    stream_file in;
    input_facts facts;
    int rc = open_input(file_name, in, facts);
    if (rc != RC_OK)
        return rc;

    file_header header{};
    header.tree = node_null();
    bit_stream bits;
    rc = read_header_and_tree(bits, in.get(), header);
    tree_ptr tree(header.tree);
    if (rc != RC_OK)
        return rc;

    size_t n = header.n <= MAX_FNAME_LEN ? header.n : MAX_FNAME_LEN;
    std::memcpy(stored, header.name, n);
    stored[n] = '\0';

    // The stored name comes from a file that may have been made elsewhere;
    // only its safe form decides where this command writes, and its folders
    // are entered without following links.
    std::string output = safe_output_name(stored);
    if (output.empty())
        return RC_BAD_FORMAT;

    output_file out;
    rc = out.open(output, folder_walk::no_links, facts.mode);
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
        if (!usable || out.entry_is(backup_leaf, in.get()))
            return RC_IO_ERROR;
        if (out.entry_is(out.leaf(), stdout))
            return RC_IO_ERROR;
    }

    // The job is measured by the compressed bytes read: its one pass.
    const int64_t in_len = file_size(in.get());
    progress_expect(in_len > 0 ? static_cast<uint64_t>(in_len) : 0);
    decode_options options;
    options.pool = &ctx.internals().pool;
    errno = 0;
    rc = decode_data_with(bits, in.get(), out.stream(), tree.get(), header.size, options);
    if (rc != RC_OK)
        return output_write_failed(out.stream()) ? RC_IO_ERROR : rc;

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
