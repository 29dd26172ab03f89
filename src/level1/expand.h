// The extract command: restore the original file under its stored name.
#pragma once

#include "cli.h"

namespace kelb::cli {

// The extract job (which moves an existing file of the stored name to its
// ".bak" name, as the library's job does it: right before the restored file
// takes the name), then the backup message when a backup was made and, on
// KELB_OK, the success message; note receives what the job's record says
// for a person.
int expand_file(const char* file_name, reason_note& note);

} // namespace kelb::cli
