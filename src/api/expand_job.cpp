// The extract command: reads header and tree, moves an existing file of the
// stored name aside and decodes the data into a new file of that name.
#include "api/expand_job.h"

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
#include "api/names.h"
#include "platform/files.h"

namespace kelb {

namespace {

struct free_deleter {
    void operator()(char* p) const { std::free(p); }
};

} // namespace

int backup_file_quiet(const char* name, std::string& backup_name)
{
    return backup_file_quiet(name, backup_name, nullptr);
}

int backup_file_quiet(const char* name, std::string& backup_name, FILE* keep)
{
    std::unique_ptr<char, free_deleter> backup(make_file_name(name, ".bak", 1, MAX_FNAME_LEN));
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

int expand_quiet(const char* file_name, expand_info& info)
{
    char stored[MAX_FNAME_LEN + 1];
    std::memset(stored, 0, sizeof stored);
    info.output_name.clear();
    info.backup_name.clear();

    stream_file in;
    if (file_name == nullptr || !in.open(file_name, "rb"))
        return RC_IO_ERROR;

    file_header header{};
    header.tree = node_null();
    bit_stream bits;
    int rc = read_header_and_tree(bits, in.get(), header);
    tree_ptr tree(header.tree);
    if (rc != RC_OK)
        return rc;

    size_t n = header.n <= MAX_FNAME_LEN ? header.n : MAX_FNAME_LEN;
    std::memcpy(stored, header.name, n);
    stored[n] = '\0';

    // The stored name comes from a file that may have been made elsewhere;
    // only its safe form decides where this command writes.
    std::string output = safe_output_name(stored);
    if (output.empty())
        return RC_BAD_FORMAT;

    switch (probe_file(output.c_str())) {
    case 0:
        // Not openable for reading, yet "wb" would still empty a write-only
        // file or write through a link that points nowhere: such an entry
        // is moved aside like any existing file.
        if (!entry_exists(output.c_str()))
            break;
        [[fallthrough]];
    case 1:
        rc = backup_file_quiet(output.c_str(), info.backup_name, in.get());
        if (rc != RC_OK)
            return rc;
        break;
    default:
        return RC_IO_ERROR;
    }

    stream_file out;
    if (!out.open(output.c_str(), "wb"))
        return RC_IO_ERROR;

    rc = decode_data(bits, in.get(), out.get(), tree.get(), header.size);
    if (rc != RC_OK)
        return rc;

    if (out.close() != 0)
        return RC_IO_ERROR;
    if (in.close() != 0)
        return RC_IO_ERROR;
    info.output_name = output;
    return RC_OK;
}

} // namespace kelb
