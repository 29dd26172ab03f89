// The add command: one file into one compressed file.
#pragma once

namespace kelb::cli {

// The compress job of the library, then on KELB_OK the success message on
// stdout.
int compress_file(const char* file_name, const char* out_name, int style);

} // namespace kelb::cli
