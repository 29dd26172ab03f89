// The extract command: restore the original file under its stored name.
#pragma once

namespace kelb {

int expand_file(const char* file_name);
int file_exists(const char* name);
int backup_file(const char* name);

} // namespace kelb
