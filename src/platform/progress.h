// Progress of a file job for a caller that asked for it: the bytes its
// sources have handed out, counted from whichever thread read them, and
// reported to the caller only on the thread that made the meter (the job's
// own), so that a callback never runs on a worker and never needs to be
// thread-safe. A job hands its meter to what reads (its sources) and to
// what waits while others read (its pool's waits).
//
// A callback may also ask the job to stop: from then on the job's sources
// give no more bytes (their reads fail as a cancelled read), so that the
// engines end at their next piece, and the job checks cancelled() before it
// puts anything in place.
#pragma once

#include <atomic>
#include <cstdint>
#include <thread>

namespace kelb {

using progress_fn = void (*)(void* user, unsigned long long done, unsigned long long total);
// Non-zero asks the job to stop.
using progress_stop_fn = int (*)(void* user, unsigned long long done, unsigned long long total);

class progress_meter {
public:
    progress_meter(progress_fn fn, void* user) : fn_(fn), user_(user), owner_(std::this_thread::get_id()) {}
    progress_meter(progress_stop_fn fn, void* user)
        : stop_fn_(fn), user_(user), owner_(std::this_thread::get_id())
    {
    }
    progress_meter(const progress_meter&) = delete;
    progress_meter& operator=(const progress_meter&) = delete;

    // What the whole job will read; 0 reports nothing.
    void set_total(uint64_t total) noexcept { total_ = total; }
    // n more bytes read, from any thread; on the job's thread a report
    // follows once a step's worth has gathered since the last one.
    void add(uint64_t n) noexcept;
    // A chance to report what other threads have read meanwhile: the
    // job's thread may spend a long time writing while workers read.
    void poll() noexcept { add(0); }
    // The job is done: one last report of total of total (whose answer
    // can stop nothing any more).
    void finish() noexcept;

    // The callback asked the job to stop; read from any thread.
    bool cancelled() const noexcept { return cancelled_.load(std::memory_order_relaxed); }

private:
    void report(uint64_t done) noexcept;

    progress_fn fn_ = nullptr;
    progress_stop_fn stop_fn_ = nullptr;
    void* user_;
    std::thread::id owner_;
    uint64_t total_ = 0;
    std::atomic<uint64_t> done_{0};
    uint64_t reported_ = 0; // touched by the job's thread only
    std::atomic<bool> cancelled_{false};
};

} // namespace kelb
