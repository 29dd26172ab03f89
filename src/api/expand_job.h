// The extract job: restore the original file under its stored name, moving
// an existing file of that name aside, without printing.
#pragma once

#include <cstdio>
#include <string>

namespace kelb {

// What an extraction did.
struct expand_info {
    std::string output_name; // the file written (the safe form of the stored name)
    std::string backup_name; // empty when no backup was made
};

// The whole command without printing. info.backup_name is set as soon as a
// backup is made, so it is valid also when a later step fails.
int expand_quiet(const char* file_name, expand_info& info);

// Moves the existing file name aside to its ".bak" name without printing;
// backup_name receives that name on RC_OK.
int backup_file_quiet(const char* name, std::string& backup_name);

// The same, but RC_IO_ERROR before anything is removed when the backup name
// designates the file open as keep (null: no such file): removing the old
// backup would delete the compressed file while it is being read.
int backup_file_quiet(const char* name, std::string& backup_name, FILE* keep);

} // namespace kelb
