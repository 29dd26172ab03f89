// The extract command: restores the original file under its stored name and
// says where an existing file of that name went.
#include "expand.h"

#include <cstdio>

#include "api/expand_job.h"
#include "cli.h"
#include "platform/files.h"
#include "result.h"

namespace kelb {

int file_exists(const char* name)
{
    return probe_file(name);
}

int backup_file(const char* name)
{
    std::string backup_name;
    int rc = backup_file_quiet(name, backup_name);
    if (rc != RC_OK)
        return rc;
    std::fputc('\n', stdout);
    std::printf(info_formats[2], backup_name.c_str());
    return RC_OK;
}

int expand_file(const char* file_name)
{
    expand_info info;
    int rc = expand_quiet(file_name, info);
    // The tree is read before anything is moved aside, so no backup can
    // have been made when its nodes ran out.
    if (rc == RC_NO_NODE_MEMORY)
        fatal_error("insufficient memory.", 5);
    if (!info.backup_name.empty()) {
        std::fputc('\n', stdout);
        std::printf(info_formats[2], info.backup_name.c_str());
    }
    if (rc != RC_OK)
        return rc;
    std::fputc('\n', stdout);
    std::printf(info_formats[1], file_name, info.output_name.c_str());
    return RC_OK;
}

} // namespace kelb
