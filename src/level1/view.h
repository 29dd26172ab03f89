// The list command: stored name and ratio of a compressed file.
#pragma once

namespace kelb::cli {

int view_file(const char* file_name);

} // namespace kelb::cli
