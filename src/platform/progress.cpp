// Progress meters of file jobs.
#include "platform/progress.h"

#include <algorithm>

namespace kelb {

namespace {

// The least growth between two reports: a callback per read of a few
// kilobytes would cost more than the reading.
constexpr uint64_t REPORT_STEP = uint64_t{1} << 20;

thread_local progress_meter* this_thread_meter = nullptr;

} // namespace

void progress_meter::add(uint64_t n) noexcept
{
    const uint64_t done = done_.fetch_add(n, std::memory_order_relaxed) + n;
    if (this_thread_meter != this || total_ == 0)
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

progress_meter* current_progress() noexcept
{
    return this_thread_meter;
}

void progress_expect(uint64_t total) noexcept
{
    if (this_thread_meter != nullptr)
        this_thread_meter->set_total(total);
}

progress_scope::progress_scope(progress_meter* meter) noexcept : previous_(this_thread_meter)
{
    this_thread_meter = meter;
}

progress_scope::~progress_scope()
{
    this_thread_meter = previous_;
}

} // namespace kelb
