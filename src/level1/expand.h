// The extract command: restore the original file under its stored name.
#pragma once

namespace kelb::cli {

// The extract job, then the backup message when a backup was made and, on
// KELB_OK, the success message.
int expand_file(const char* file_name);

// 1 name opens for reading and closes again, 0 it cannot be opened, -1 it
// opens but closing it fails.
int file_exists(const char* name);

// Moves name aside to its ".bak" name, then on KELB_OK the backup message.
int backup_file(const char* name);

} // namespace kelb::cli
