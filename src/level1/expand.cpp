// The extract command: restores the original file under its stored name and
// says where an existing file of that name went.
#include "expand.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>

#include <kelb/kelb.h>

#include "cli.h"
#include "progress_line.h"

namespace kelb::cli {

int file_exists(const char* name)
{
    // Opening a pipe or a device for reading can wait for a writer forever
    // or act on the device; such an entry exists without being opened. A
    // directory opens for reading on POSIX systems but is no file.
    namespace fs = std::filesystem;
    std::error_code ec;
    fs::file_status st = fs::status(name, ec);
    if (!ec && fs::is_directory(st))
        return 0;
    if (!ec && fs::exists(st) && !fs::is_regular_file(st))
        return 1;
    FILE* f = std::fopen(name, "rb");
    if (f == nullptr)
        return 0;
    return std::fclose(f) == 0 ? 1 : -1;
}

int backup_file(const char* name)
{
    std::unique_ptr<char, decltype(&std::free)> backup(make_file_name(name, ".bak", 1, MAX_FNAME_LEN),
                                                       &std::free);
    if (!backup)
        return KELB_NO_MEMORY;
    // "old.bak", or a 66-character name without a '.', is its own backup
    // name: removing the old backup would delete the file itself.
    if (std::strcmp(backup.get(), name) == 0)
        return KELB_IO_ERROR;
    switch (file_exists(backup.get())) {
    case 1:
        if (std::remove(backup.get()) != 0)
            return KELB_IO_ERROR;
        break;
    case -1:
        return KELB_IO_ERROR;
    default:
        break;
    }
    if (std::rename(name, backup.get()) != 0)
        return KELB_IO_ERROR;
    std::fputc('\n', stdout);
    std::printf(info_formats[2], backup.get());
    return KELB_OK;
}

int expand_file(const char* file_name)
{
    kelb_expander* expander = kelb_expander_create(0);
    if (expander == nullptr)
        return KELB_NO_MEMORY;
    progress_line progress(file_name, 1, PROGRESS_MIN_INPUT);
    if (progress.wanted())
        kelb_expander_set_progress(expander, progress_line::report, &progress);
    kelb_file_info info;
    int rc = kelb_expand_file(expander, file_name, &info);
    progress.erase();
    if (rc == KELB_NO_MEMORY && info.node_memory)
        fatal_node_memory();
    if (info.backup_name[0] != '\0') {
        std::fputc('\n', stdout);
        std::printf(info_formats[2], printable_name(info.backup_name).c_str());
    }
    if (rc == KELB_OK) {
        std::fputc('\n', stdout);
        std::printf(info_formats[1], file_name, printable_name(info.output_name).c_str());
    }
    kelb_expander_free(expander);
    return rc;
}

} // namespace kelb::cli
