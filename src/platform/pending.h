// The unfinished outputs of this process, as an interrupt's cleanup reads
// them (remove_unfinished_outputs, in fs.cpp and fs_win.cpp): fixed-size
// records that a signal handler, or the console's control thread on
// Windows, reads with async-signal-safe means only. A record's state is
// written last when it is filled, so the cleanup never reads a half-written
// name.
#pragma once

#include <atomic>
#include <cstddef>
#include <string>

namespace kelb {

enum : int {
    SLOT_FREE = 0,
    SLOT_FILLING = 1, // claimed, names being written
    SLOT_WRITING = 2, // the temporary file exists
    SLOT_PLACING = 3, // the existing entry may already bear the backup name
};
inline constexpr size_t SLOT_NAME = 1024;
inline constexpr int SLOT_COUNT = 8;

struct pending_output {
    std::atomic<int> state{SLOT_FREE};
    int folder = -1; // the output's folder (POSIX); the names are whole paths on Windows
    char temp[SLOT_NAME] = {};
    char leaf[SLOT_NAME] = {};
    char backup[SLOT_NAME] = {};
};
static_assert(std::atomic<int>::is_always_lock_free, "the cleanup needs a lock-free flag");

extern pending_output pending[SLOT_COUNT];

// A record of an output whose temporary file temp now exists, to become
// leaf; -1 when every record is taken or a name does not fit: that output
// then simply goes without cleanup on an interrupt.
int register_output(int folder, const std::string& temp, const std::string& leaf);
void release_output(int slot);
// The existing entry of the output is about to move to backup (false when
// that name does not fit the record), or has not after all.
bool mark_placing(int slot, const std::string& backup);
void mark_writing(int slot);

// The name of the attempt-th try at a temporary file for an output: unique
// in this process, and naming it.
std::string temp_name_for(unsigned attempt);

} // namespace kelb
