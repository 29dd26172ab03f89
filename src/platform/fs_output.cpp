// What an output does the same way on every host.
#include "platform/fs.h"

#include <cerrno>

#include "result.h"
#include "platform/pending.h"

namespace kelb {

int output_file::close_stream(cause* why)
{
    FILE* f = out_.get();
    if (f == nullptr)
        return fail(why, RC_IO_ERROR, name_, "is not open");
    // The stream's error flag tells of a write that failed before, whose
    // cause its writer recorded.
    const bool wrote_badly = std::ferror(f) != 0;
    if (!direct_ && !wrote_badly && (std::fflush(f) != 0 || !set_final_mode())) {
        const int e = errno;
        (void)out_.close();
        return fail_system(why, RC_IO_ERROR, name_, e);
    }
    if (out_.close() != 0)
        return fail_system(why, RC_IO_ERROR, name_, errno);
    if (wrote_badly)
        return fail(why, RC_IO_ERROR, name_, "a write to it failed");
    return RC_OK;
}

int output_file::commit(const std::string& backup_leaf, bool& backed_up, cause* why)
{
    backed_up = false;
    const int closed = close_stream(why);
    if (closed != RC_OK)
        return closed;
    if (direct_) {
        committed_ = true;
        return RC_OK;
    }
    // An output that may not replace has nothing to move aside: an entry
    // that took the name meanwhile stays, and the rename below refuses.
    if (!backup_leaf.empty() && replace_ && name_exists()) {
        // Named in the record first, so that an interrupt from here on
        // moves the existing entry back when the output is not in place.
        if (!mark_placing(slot_, folder_path_ + backup_leaf))
            return fail(why, RC_IO_ERROR, name_, "its backup name is too long");
        // An older backup goes.
        if (const int e = rename_entry(leaf_, backup_leaf, true); e != 0) {
            mark_writing(slot_);
            return fail_system(why, RC_IO_ERROR, name_, e);
        }
        backed_up = true;
    }
    if (const int e = rename_entry(temp_, leaf_, replace_); e != 0) {
        // The old file goes back under its own name: a failure changes
        // nothing.
        if (backed_up && rename_entry(backup_leaf, leaf_, false) == 0)
            backed_up = false;
        if (!replace_ && e == EEXIST)
            return fail(why, RC_EXISTS, name_, "was made by another while the job ran, and the job may not replace it");
        return fail_system(why, RC_IO_ERROR, name_, e);
    }
    committed_ = true;
    temp_.clear();
    release_output(slot_);
    slot_ = -1;
    return RC_OK;
}

} // namespace kelb
