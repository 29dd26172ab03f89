// The list command: the stored original name of a compressed file and the
// file's length as a percentage of the original's. Reads the header only.
#include "view.h"

#include <cstdio>

#include <kelb/kelb.h>

#include "cli.h"

namespace kelb::cli {

int view_file(const char* file_name, reason_note& note)
{
    kelb_expander* expander = kelb_expander_create(1);
    if (expander == nullptr) {
        note = {"", "not enough memory"};
        return KELB_NO_MEMORY;
    }
    kelb_file_info info;
    int rc = kelb_read_info(expander, file_name, &info);
    messages_only_from_here();
    note = note_of(rc, kelb_expander_last_error(expander));
    // A stored name is never empty, so a filled one means the header was
    // read: the listing stands, also when closing the file then failed.
    if (info.stored_name[0] != '\0') {
        std::fputc('\n', stdout);
        std::printf(info_formats[3], printable_name(info.stored_name).c_str(), printable_name(file_name).c_str(),
                    static_cast<double>(info.ratio));
    }
    kelb_expander_free(expander);
    return rc;
}

} // namespace kelb::cli
