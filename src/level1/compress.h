// The add command: one file into one compressed file.
#pragma once

namespace kelb {

int compress_file(const char* file_name, const char* out_name, int style);

} // namespace kelb
