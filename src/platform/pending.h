// The unfinished outputs of this process, as an interrupt's cleanup reads
// them (remove_unfinished_outputs): records that a signal handler, or the
// console's control thread on Windows, reads with async-signal-safe means
// only, while the job that owns a record may still be working on it on
// another thread. A record is never freed: it goes back to the list's free
// records, so the list grows to the most outputs ever unfinished at once
// and never needs a lock.
//
// The cleanup undoes by what it finds, not by what the job last said it
// was doing: every name is looked at, and an entry is removed or moved
// back only when it is the very file the record names (by its identity).
// A job therefore publishes a name before the step that makes it, and the
// cleanup may meet any step half done.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>

namespace kelb {

// Which file an entry is: the device and inode on POSIX hosts, the volume
// and file index on Windows.
struct entry_id {
    uint64_t device = 0;
    uint64_t index = 0;
};

inline bool same_entry(const entry_id& a, const entry_id& b)
{
    return a.device == b.device && a.index == b.index;
}

// The host calls on the entries of an output's folder, without following a
// link at the last component; async-signal-safe on POSIX hosts. folder is
// the folder's descriptor on POSIX hosts; on Windows it is not used and the
// names are whole paths. The int results are 0 or an errno.
enum class move_how {
    replace,    // an entry of the new name is replaced in one step
    no_replace, // EEXIST when the new name is taken
    exchange,   // the two entries trade names in one step (EINVAL where the host or file system cannot)
};
bool entry_identity(int folder, const char* name, entry_id& id) noexcept;
int move_entry(int folder, const char* from, const char* to, move_how how) noexcept;
// A second name for the entry from (a link itself, not what it points to).
int link_entry(int folder, const char* from, const char* to) noexcept;
int remove_entry(int folder, const char* name) noexcept;

inline constexpr size_t PENDING_NAME = 1024;

// A name of a record: written by the job, then published by set.
struct pending_name {
    std::atomic<bool> set{false};
    char text[PENDING_NAME] = {};

    // false when the name does not fit (the name stays unpublished).
    bool publish(const std::string& name) noexcept;
    void withdraw() noexcept { set.store(false, std::memory_order_release); }
    const char* get() const noexcept { return set.load(std::memory_order_acquire) ? text : nullptr; }
};

// What the output replaces, as far as the job has got.
enum : int {
    OLD_UNKNOWN = 0, // not looked at yet: the output's name is not touched
    OLD_NONE = 1,    // nothing had the name: an output in place is simply removed
    OLD_HELD = 2,    // hold is a second name of the old entry (a hard link)
    OLD_MOVED = 3,   // the old entry has moved to hold; its name is free
    OLD_GONE = 4,    // the old entry is replaced without a hold (no hard links here)
};

struct pending_output {
    std::atomic<int> state{0}; // free, claimed (being filled), active
    pending_output* next = nullptr; // fixed once the record is in the list
    int folder = -1;
    entry_id fresh{}; // the new output
    entry_id old{};   // the entry it replaces, valid from OLD_HELD on
    std::atomic<int> old_state{OLD_UNKNOWN};
    pending_name leaf;  // the output's name
    pending_name temp;  // the temporary file's name, once it has one
    pending_name hold;  // where the old entry is held
};
static_assert(std::atomic<int>::is_always_lock_free && std::atomic<bool>::is_always_lock_free &&
                  std::atomic<pending_output*>::is_always_lock_free,
              "the cleanup needs lock-free atomics");

// A record of an output to become leaf, fresh its identity; null only when
// memory for a new record cannot be had or the name does not fit: that
// output then goes without cleanup on an interrupt.
pending_output* register_output(int folder, const entry_id& fresh, const std::string& leaf) noexcept;
void release_output(pending_output* record) noexcept;

// Puts back what the unfinished output of record changed: removes its
// temporary file, and the output itself where the old entry it replaced
// is still held, which then takes its name again.
void undo_output(const pending_output& record) noexcept;
// undo_output for every active record.
void undo_every_output() noexcept;

// A name for a temporary entry in an output's folder: hidden, marked as
// kelb's, and unpredictable (a random part), so that no entry can be
// planted under it beforehand.
std::string random_temp_name();

} // namespace kelb
