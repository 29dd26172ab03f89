// The list command: stored name and ratio of a compressed file.
#pragma once

#include "cli.h"

namespace kelb::cli {

// note receives what the job's record says for a person.
int view_file(const char* file_name, reason_note& note);

} // namespace kelb::cli
