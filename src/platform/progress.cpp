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
    if (total_ == 0 || cancelled() || std::this_thread::get_id() != owner_)
        return;
    // A part read twice (a retried piece) or a file that grew meanwhile
    // must not lead the count past the total or back; the total itself is
    // said by finish only.
    const uint64_t shown = std::min(done, total_ - 1);
    if (shown < reported_ + REPORT_STEP)
        return;
    reported_ = shown;
    report(shown);
}

void progress_meter::report(uint64_t done) noexcept
{
    if (fn_ != nullptr) {
        fn_(user_, done, total_);
        return;
    }
    // Once stopped, the job reports nothing more: the caller said its word.
    if (!cancelled() && stop_fn_(user_, done, total_) != 0)
        cancelled_.store(true, std::memory_order_relaxed);
}

void progress_meter::finish() noexcept
{
    if (total_ == 0 || cancelled())
        return;
    reported_ = total_;
    report(total_);
}

} // namespace kelb
