// Small-stack threads on POSIX threads.
#include "platform/thread.h"

#include <utility>

#include <pthread.h>

namespace kelb {
namespace {

// The sanitizers' frames are larger and their runtimes expect the default.
#ifdef KELB_SANITIZED
constexpr size_t THREAD_STACK = 0;
#else
constexpr size_t THREAD_STACK = size_t{1} << 20;
#endif

static_assert(sizeof(pthread_t) <= sizeof(unsigned long));

void* thread_main(void* arg)
{
    std::unique_ptr<std::function<void()>> fn(static_cast<std::function<void()>*>(arg));
    (*fn)();
    return nullptr;
}

} // namespace

small_thread::small_thread(small_thread&& other) noexcept
    : handle_(other.handle_), started_(std::exchange(other.started_, false))
{
}

small_thread& small_thread::operator=(small_thread&& other) noexcept
{
    if (this != &other) {
        join();
        handle_ = other.handle_;
        started_ = std::exchange(other.started_, false);
    }
    return *this;
}

bool small_thread::start(std::function<void()> fn) noexcept
{
    join();
    std::function<void()>* arg = nullptr;
    try {
        arg = new std::function<void()>(std::move(fn));
    } catch (...) {
        return false;
    }
    pthread_attr_t attr;
    if (pthread_attr_init(&attr) != 0) {
        delete arg;
        return false;
    }
    if (THREAD_STACK != 0)
        pthread_attr_setstacksize(&attr, THREAD_STACK);
    pthread_t t;
    const int rc = pthread_create(&t, &attr, &thread_main, arg);
    pthread_attr_destroy(&attr);
    if (rc != 0) {
        delete arg;
        return false;
    }
    handle_ = static_cast<unsigned long>(t);
    started_ = true;
    return true;
}

void small_thread::join() noexcept
{
    if (!started_)
        return;
    pthread_join(static_cast<pthread_t>(handle_), nullptr);
    started_ = false;
}

} // namespace kelb
