// Progress meters of file jobs.
#include "platform/progress.h"

#include <algorithm>

namespace kelb {

namespace {

// The least growth between two reports: a callback per read of a few
// kilobytes would cost more than the reading.
constexpr uint64_t REPORT_STEP = uint64_t{1} << 20;

} // namespace

void progress_meter::add(uint64_t n) noexcept
{
    const uint64_t done = done_.fetch_add(n, std::memory_order_relaxed) + n;
    if (total_ == 0 || std::this_thread::get_id() != owner_)
        return;
    // A part read twice (a retried piece) or a file that grew meanwhile
    // must not lead the count past the total or back; the total itself is
    // said by finish only.
    const uint64_t shown = std::min(done, total_ - 1);
    if (shown < reported_ + REPORT_STEP)
        return;
    reported_ = shown;
    fn_(user_, shown, total_);
}

void progress_meter::finish() noexcept
{
    if (total_ == 0)
        return;
    reported_ = total_;
    fn_(user_, total_, total_);
}

} // namespace kelb
