// The extract job: restore the original file under its stored name, moving
// an existing file of that name aside, without printing.
#pragma once

#include <cstdio>
#include <string>

namespace kelb {

class job_context;

// What an extraction did.
struct expand_info {
    std::string output_name; // the file written (the safe form of the stored name)
    std::string backup_name; // empty when no backup was made
};

// The whole command without printing. The restored file is written under a
// temporary name and takes the stored name only when complete; an existing
// file moves to its backup name right before. On a failure nothing under
// either name has changed (info.backup_name is set only when a backup was
// made, in the rare case that the last rename fails too). The decoding runs
// on the threads ctx allows.
int expand_quiet(job_context& ctx, const char* file_name, expand_info& info);

} // namespace kelb
