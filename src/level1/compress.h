// The add command: one file into one compressed file.
#pragma once

#include "cli.h"

namespace kelb::cli {

// The compress job of the library, then on KELB_OK the success message on
// stdout; note receives what the job's record says for a person.
int compress_file(const char* file_name, const char* out_name, int style, reason_note& note);

} // namespace kelb::cli
