// The extract command: restores the original file under its stored name and
// says where an existing file of that name went.
#include "expand.h"

#include <cstdio>

#include <kelb/kelb.h>

#include "cli.h"
#include "progress_line.h"

namespace kelb::cli {

int expand_file(const char* file_name, reason_note& note)
{
    kelb_expander* expander = kelb_expander_create(0);
    if (expander == nullptr) {
        note = {"", "not enough memory"};
        return KELB_NO_MEMORY;
    }
    // Any original the format holds, as long as its file system has room
    // for it (which the job checks before it writes).
    kelb_expander_set_limit(expander, KELB_MAX_INPUT_LEN);
    progress_line progress(file_name, 1, PROGRESS_MIN_INPUT);
    if (progress.wanted())
        kelb_expander_set_progress(expander, progress_line::report, &progress);
    kelb_file_info info;
    int rc = kelb_expand_file(expander, file_name, &info);
    progress.erase();
    messages_only_from_here();
    if (rc == KELB_NO_MEMORY && info.node_memory)
        fatal_node_memory();
    note = note_of(rc, kelb_expander_last_error(expander));
    if (info.backup_name[0] != '\0') {
        std::fputc('\n', stdout);
        std::printf(info_formats[2], printable_name(info.backup_name).c_str());
    }
    if (rc == KELB_OK) {
        std::fputc('\n', stdout);
        std::printf(info_formats[1], printable_name(file_name).c_str(), printable_name(info.output_name).c_str());
    }
    kelb_expander_free(expander);
    return rc;
}

} // namespace kelb::cli
