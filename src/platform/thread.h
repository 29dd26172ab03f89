// Threads with a small stack for the engines' helpers (pool workers, a
// reader or a writer beside them). Their work is loops over buffers with
// small frames; under a limit on the address space, threads with the
// default stack of several MiB each would leave no room for the buffers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>

namespace kelb {

class small_thread {
public:
    small_thread() = default;
    ~small_thread() { join(); }
    small_thread(small_thread&& other) noexcept;
    small_thread& operator=(small_thread&& other) noexcept;
    small_thread(const small_thread&) = delete;
    small_thread& operator=(const small_thread&) = delete;

    // Runs fn on a new thread; false (and nothing runs) when none can be
    // started.
    bool start(std::function<void()> fn) noexcept;
    bool joinable() const { return started_; }
    void join() noexcept;

private:
    std::uintptr_t handle_ = 0; // the host's thread handle
    bool started_ = false;
    // The stack this object mapped for its thread (POSIX hosts), unmapped
    // once the thread is joined: the C library would keep a stack of its
    // own making for later threads, and under a limit on the address space
    // the room is wanted back at once.
    void* stack_ = nullptr;
    std::size_t stack_len_ = 0;
};

#ifdef KELB_TEST_HOOKS
// In the tests' build only: how many threads small_thread has started in
// this process so far. Every thread of the library starts there, so tests
// read a job's thread budget from the difference.
unsigned long threads_started() noexcept;
#endif

// Runs fn on a new thread, or right here when no thread can be started;
// the result is joinable only in the first case.
template <class F>
small_thread start_or_run(F&& fn)
{
    small_thread t;
    if (!t.start(fn))
        fn();
    return t;
}

} // namespace kelb
