// The one pool of worker threads of the engines: batches of independent
// tasks, taken by the workers and by the calling thread, so that a pool of
// one runs everything inline.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "platform/progress.h"
#include "platform/thread.h"

namespace kelb {

class work_pool {
public:
    // Starts up to threads - 1 workers; fewer when the system refuses more.
    explicit work_pool(int threads);
    ~work_pool();
    work_pool(const work_pool&) = delete;
    work_pool& operator=(const work_pool&) = delete;

    int size() const { return static_cast<int>(workers_.size()) + 1; }

    // Calls fn(i) for every i in [0, tasks), spread over the pool, and
    // returns when all calls have returned. fn must not throw. While the
    // caller waits for the workers, meter (when given) may report what
    // they read meanwhile.
    void run(size_t tasks, const std::function<void(size_t)>& fn, progress_meter* meter = nullptr);

    // run in two halves: start hands the tasks to the workers and returns at
    // once, so that the caller can do other work meanwhile; finish makes the
    // caller take what is left and waits for every task. fn must live until
    // finish returns; one batch at a time.
    void start(size_t tasks, const std::function<void(size_t)>& fn);
    void finish(progress_meter* meter = nullptr);

private:
    void work();
    void take_tasks();

    std::vector<small_thread> workers_;
    std::mutex mutex_;
    std::condition_variable wake_;
    std::condition_variable done_;
    const std::function<void(size_t)>* job_ = nullptr;
    size_t tasks_ = 0;
    std::atomic<size_t> next_{0};
    size_t busy_ = 0;
    uint64_t generation_ = 0;
    bool stop_ = false;
};

// The pool of a context: made on first use with the thread count asked for
// (0: the CPUs this process may use), and kept for every later job.
class pool_holder {
public:
    explicit pool_holder(int threads = 0) : threads_(threads) {}

    // The threads a job on this holder may use.
    int threads() const;
    // Asks for another count; an existing pool of another size goes.
    void set_threads(int threads);
    // Lets the pool's threads go (their stacks too); a later get() makes
    // them again.
    void release() noexcept { pool_.reset(); }
    // The pool, made now when there is none; null when it cannot be made
    // (the job then runs on the calling thread).
    work_pool* get() noexcept;
    // Whether get() has made the pool already (its threads cost nothing
    // more).
    bool made() const noexcept { return pool_ != nullptr; }

private:
    int threads_;
    std::unique_ptr<work_pool> pool_;
};

} // namespace kelb
