// What an output does the same way on every host: closing it, and putting
// it in place over the host's entry calls (pending.h), in an order that
// leaves the old entries as they were at every point between two calls.
//
// The output first gets a second name for the entry it replaces (a hard
// link, the hold), then trades names with it, then moves the hold to the
// backup name (or removes it). Before the trade the old entry still has its
// name; after it the hold keeps it, and an interrupt moves it back; an
// older backup is replaced only by the last call. Where the file system
// has no hard links the old entry is moved to the hold instead, and where
// it cannot trade names the output is renamed over the name right after
// the last look at it.
#include "platform/fs.h"

#include <algorithm>
#include <cerrno>

#include "result.h"
#include "platform/pending.h"

namespace kelb {

#ifdef KELB_TEST_HOOKS
output_test_hooks output_hooks;
#endif

bool unnamed_temporaries_allowed() noexcept
{
#ifdef KELB_TEST_HOOKS
    return !output_hooks.named_temporary;
#else
    return true;
#endif
}

namespace {

#ifdef KELB_TEST_HOOKS
void reached(commit_step step)
{
    if (output_hooks.step != nullptr)
        output_hooks.step(step);
}
#else
#define reached(step) static_cast<void>(0)
#endif

// The entry calls of a commit, which a test may limit as some hosts are.
int try_link(int folder, const char* from, const char* to)
{
#ifdef KELB_TEST_HOOKS
    if (output_hooks.no_hard_links)
        return EPERM;
#endif
    return link_entry(folder, from, to);
}

int try_move(int folder, const char* from, const char* to, move_how how)
{
#ifdef KELB_TEST_HOOKS
    if (output_hooks.no_exchange && how == move_how::exchange)
        return EINVAL;
    if (output_hooks.no_free_name_move && how == move_how::no_replace)
        return EINVAL;
#endif
    return move_entry(folder, from, to, how);
}

// The errors of a call the host or the file system does not offer.
bool unsupported(int e)
{
    if (e == EINVAL || e == ENOSYS)
        return true;
#ifdef EOPNOTSUPP
    if (e == EOPNOTSUPP)
        return true;
#endif
#ifdef ENOTSUP
    if (e == ENOTSUP)
        return true;
#endif
    return false;
}

// The errors of a hard link that cannot be made here (a file system
// without them, an entry the system's link protection keeps to its owner),
// where moving the entry works instead.
bool no_hard_link(int e)
{
    return unsupported(e) || e == EPERM || e == EMLINK || e == EXDEV;
}

const char* const REPLACED = "was replaced by another file while restoring";
const char* const TAKEN = "another file took this name while restoring";
const char* const CHANGED = "changed while it was being replaced";
const char* const MADE_MEANWHILE = "was made by another while the job ran, and the job may not replace it";

} // namespace

void output_file::expect_bytes(uint64_t bytes)
{
    // A short file's output fits a buffer of its own size: a large one is
    // mapped and unmapped for nothing (and, where the pages are touched,
    // faulted in), a cost a short job notices.
    buffer_bytes_ = static_cast<size_t>(std::min<uint64_t>(std::max<uint64_t>(bytes, 1), STREAM_BUFFER_SIZE));
}

int output_file::close_stream(cause* why)
{
    FILE* f = out_.get();
    if (f == nullptr)
        return fail(why, RC_IO_ERROR, name_, "is not open");
    // The stream's error flag tells of a write that failed before, whose
    // cause its writer recorded.
    const bool wrote_badly = std::ferror(f) != 0;
    if (!direct_ && !wrote_badly) {
        if (std::fflush(f) != 0 || !set_final_mode()) {
            const int e = errno;
            (void)out_.close();
            return fail_system(why, RC_IO_ERROR, name_, e);
        }
        // After the last write, which would move it again.
        set_final_time();
    }
    if (out_.close() != 0)
        return fail_system(why, RC_IO_ERROR, name_, errno);
    if (wrote_badly)
        return fail(why, RC_IO_ERROR, name_, "a write to it failed");
    return RC_OK;
}

int output_file::commit(const placing& how, bool& backed_up, cause* why)
{
    backed_up = false;
    int rc = close_stream(why);
    if (rc != RC_OK)
        return rc;
    if (direct_) {
        committed_ = true;
        return RC_OK;
    }
    // An output that takes its name only while it is free, and found it
    // free, takes it with the link that names the file without a name: the
    // link is the second look at the name, and fails where an entry
    // appeared meanwhile, which the output then does not replace. One
    // entry call instead of a temporary name, a look and a rename. Anything
    // but a taken name goes the long way, which tells its cause.
    if (unnamed_ >= 0 && !found_ && (how.existing == on_existing::back_up || !replace_)) {
        reached(commit_step::named);
        reached(commit_step::looked_again);
        if (record_ != nullptr)
            record_->old_state.store(OLD_NONE, std::memory_order_release);
        const int e = link_unnamed_as_leaf();
        if (e == EEXIST)
            return fail(why, replace_ ? RC_IO_ERROR : RC_EXISTS, name_, replace_ ? TAKEN : MADE_MEANWHILE);
        if (e == 0) {
            reached(commit_step::placed);
            reached(commit_step::finished);
            committed_ = true;
            release_output(record_);
            record_ = nullptr;
            return RC_OK;
        }
        if (record_ != nullptr)
            record_->old_state.store(OLD_UNKNOWN, std::memory_order_release);
    }
    rc = name_temporary(why);
    if (rc == RC_OK)
        rc = put_in_place(how, backed_up, why);
    if (rc != RC_OK)
        return rc;
    committed_ = true;
    temp_.clear();
    release_output(record_);
    record_ = nullptr;
    return RC_OK;
}

int output_file::put_in_place(const placing& how, bool& backed_up, cause* why)
{
    const bool back_up = how.existing == on_existing::back_up;
    const std::string leaf = at(leaf_);
    const std::string temp = at(temp_);
    const char* const own_name = leaf.c_str();
    reached(commit_step::named);

    // The name is looked at again: what open() found there is what moves
    // aside, and nothing else.
    entry_id now{};
    const bool present = entry_identity(folder_, own_name, now);
    // An output that may not replace takes the name only while it is free,
    // whatever how says.
    if (!replace_ && present)
        return fail(why, RC_EXISTS, name_, MADE_MEANWHILE);
    if (back_up && present != found_)
        return fail(why, RC_IO_ERROR, name_, found_ ? REPLACED : TAKEN);
    if (back_up && present && !same_entry(now, found_id_))
        return fail(why, RC_IO_ERROR, name_, REPLACED);
    reached(commit_step::looked_again);

    if (!present) {
        if (record_ != nullptr)
            record_->old_state.store(OLD_NONE, std::memory_order_release);
        int e = 0;
        if (back_up || !replace_) {
            // Only a name still free is taken: an entry that appeared since
            // the look (another restore of the same name) stays.
            e = try_move(folder_, temp.c_str(), own_name, move_how::no_replace);
            if (unsupported(e)) {
                e = try_link(folder_, temp.c_str(), own_name);
                if (e == 0)
                    (void)remove_entry(folder_, temp.c_str());
                else if (no_hard_link(e))
                    e = try_move(folder_, temp.c_str(), own_name, move_how::replace);
            }
        } else {
            e = try_move(folder_, temp.c_str(), own_name, move_how::replace);
        }
        if (e == EEXIST && !replace_)
            return fail(why, RC_EXISTS, name_, MADE_MEANWHILE);
        if (e == EEXIST)
            return fail(why, RC_IO_ERROR, name_, TAKEN);
        if (e != 0)
            return fail_system(why, RC_IO_ERROR, name_, e);
        reached(commit_step::placed);
        reached(commit_step::finished);
        return RC_OK;
    }

    // A second name for the old entry, published before it is made.
    if (record_ != nullptr)
        record_->old = now;
    std::string hold;
    bool moved = false;
    int e = EEXIST;
    for (int attempt = 0; attempt < 16 && e == EEXIST; ++attempt) {
        hold = at(random_temp_name());
        if (record_ != nullptr && record_->hold.publish(hold))
            record_->old_state.store(OLD_HELD, std::memory_order_release);
        e = try_link(folder_, own_name, hold.c_str());
    }
    if (no_hard_link(e)) {
        if (back_up) {
            e = EEXIST;
            for (int attempt = 0; attempt < 16 && e == EEXIST; ++attempt) {
                hold = at(random_temp_name());
                if (record_ != nullptr && record_->hold.publish(hold))
                    record_->old_state.store(OLD_MOVED, std::memory_order_release);
                e = try_move(folder_, own_name, hold.c_str(), move_how::no_replace);
                if (unsupported(e))
                    e = try_move(folder_, own_name, hold.c_str(), move_how::replace);
            }
            moved = true;
        } else {
            // Replaced without a hold: an interrupt after the rename finds
            // the new output in place.
            if (record_ != nullptr)
                record_->old_state.store(OLD_GONE, std::memory_order_release);
            hold.clear();
            e = 0;
        }
    }
    if (e != 0)
        return fail_system(why, RC_IO_ERROR, name_, e);
    if (!hold.empty()) {
        entry_id held{};
        if (!entry_identity(folder_, hold.c_str(), held) || !same_entry(held, now)) {
            // The name changed between the look and the hold.
            if (moved)
                (void)try_move(folder_, hold.c_str(), own_name, move_how::no_replace);
            else
                (void)remove_entry(folder_, hold.c_str());
            return fail(why, RC_IO_ERROR, name_, back_up ? REPLACED : CHANGED);
        }
    }
    reached(commit_step::held);

    if (moved) {
        e = try_move(folder_, temp.c_str(), own_name, move_how::no_replace);
        if (unsupported(e))
            e = try_move(folder_, temp.c_str(), own_name, move_how::replace);
        if (e == EEXIST) {
            // Another file took the free name: the old entry goes to its
            // backup name rather than stay hidden.
            if (try_move(folder_, hold.c_str(), at(how.backup_leaf).c_str(), move_how::replace) == 0)
                backed_up = true;
            return fail(why, RC_IO_ERROR, name_, TAKEN);
        }
        if (e != 0) {
            (void)try_move(folder_, hold.c_str(), own_name, move_how::no_replace);
            return fail_system(why, RC_IO_ERROR, name_, e);
        }
    } else if (!hold.empty()) {
        e = try_move(folder_, temp.c_str(), own_name, move_how::exchange);
        if (e == 0) {
            entry_id swapped{};
            if (!entry_identity(folder_, temp.c_str(), swapped) || !same_entry(swapped, now)) {
                // Another entry took the name after the hold was made: it
                // gets its name back, and the output is not put in place.
                (void)try_move(folder_, temp.c_str(), own_name, move_how::exchange);
                (void)remove_entry(folder_, hold.c_str());
                return fail(why, RC_IO_ERROR, name_, back_up ? REPLACED : CHANGED);
            }
            // The temporary name now names the old entry too; the hold
            // keeps it.
            (void)remove_entry(folder_, temp.c_str());
        } else if (unsupported(e)) {
            e = try_move(folder_, temp.c_str(), own_name, move_how::replace);
        }
        if (e != 0) {
            (void)remove_entry(folder_, hold.c_str());
            return fail_system(why, RC_IO_ERROR, name_, e);
        }
    } else {
        e = try_move(folder_, temp.c_str(), own_name, move_how::replace);
        if (e != 0)
            return fail_system(why, RC_IO_ERROR, name_, e);
    }
    reached(commit_step::placed);

    if (!hold.empty()) {
        if (back_up) {
            // An older backup goes only now, in the same call that makes
            // the new one.
            e = try_move(folder_, hold.c_str(), at(how.backup_leaf).c_str(), move_how::replace);
            if (e != 0) {
                // The old entry takes its name back: a failure changes
                // nothing.
                (void)try_move(folder_, hold.c_str(), own_name, move_how::replace);
                return fail_system(why, RC_IO_ERROR, name_, e);
            }
            backed_up = true;
        } else {
            (void)remove_entry(folder_, hold.c_str());
        }
    }
    reached(commit_step::finished);
    return RC_OK;
}

void remove_unfinished_outputs() noexcept
{
    undo_every_output();
}

} // namespace kelb
