// The worker pool behind the counting, encoding and decoding passes.
#include "platform/work_pool.h"

#include <chrono>

#include "platform/cpus.h"
#include "platform/progress.h"

namespace kelb {

namespace {
constexpr std::chrono::milliseconds PROGRESS_POLL{50};
} // namespace

work_pool::work_pool(int threads)
{
    if (threads <= 1)
        return;
    try {
        workers_.reserve(static_cast<size_t>(threads - 1));
    } catch (...) {
        return;
    }
    for (int i = 1; i < threads; ++i) {
        small_thread t;
        // Fewer threads than asked for only make the work slower.
        if (!t.start([this] { work(); }))
            break;
        workers_.push_back(std::move(t));
    }
}

work_pool::~work_pool()
{
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stop_ = true;
    }
    wake_.notify_all();
    for (auto& t : workers_)
        t.join();
}

void work_pool::take_tasks()
{
    // job_ and tasks_ were published under the mutex before the generation
    // changed, and stay fixed until every worker has reported back.
    for (size_t i; (i = next_.fetch_add(1, std::memory_order_relaxed)) < tasks_;)
        (*job_)(i);
}

void work_pool::work()
{
    std::unique_lock<std::mutex> lock(mutex_);
    uint64_t seen = 0;
    for (;;) {
        wake_.wait(lock, [&] { return stop_ || generation_ != seen; });
        if (stop_)
            return;
        seen = generation_;
        lock.unlock();
        take_tasks();
        lock.lock();
        if (--busy_ == 0)
            done_.notify_one();
    }
}

void work_pool::start(size_t tasks, const std::function<void(size_t)>& fn)
{
    {
        std::lock_guard<std::mutex> lock(mutex_);
        job_ = &fn;
        tasks_ = tasks;
        next_.store(0, std::memory_order_relaxed);
        busy_ = workers_.size();
        ++generation_;
    }
    wake_.notify_all();
}

void work_pool::finish(progress_meter* meter)
{
    take_tasks();
    std::unique_lock<std::mutex> lock(mutex_);
    // The workers may have taken every task: while they read, the waiting
    // job's thread is the only one that may report their progress.
    if (meter != nullptr) {
        while (!done_.wait_for(lock, PROGRESS_POLL, [&] { return busy_ == 0; })) {
            lock.unlock();
            meter->poll();
            lock.lock();
        }
    } else {
        done_.wait(lock, [&] { return busy_ == 0; });
    }
    job_ = nullptr;
}

void work_pool::run(size_t tasks, const std::function<void(size_t)>& fn, progress_meter* meter)
{
    if (workers_.empty() || tasks <= 1) {
        for (size_t i = 0; i < tasks; ++i)
            fn(i);
        return;
    }
    start(tasks, fn);
    finish(meter);
}

int pool_holder::threads() const
{
    return threads_ > 0 ? threads_ : available_cpus();
}

void pool_holder::set_threads(int threads)
{
    if (threads == threads_)
        return;
    threads_ = threads;
    pool_.reset();
}

work_pool* pool_holder::get() noexcept
{
    if (!pool_) {
        try {
            pool_ = std::make_unique<work_pool>(threads());
        } catch (...) {
            return nullptr;
        }
    }
    return pool_.get();
}

} // namespace kelb
