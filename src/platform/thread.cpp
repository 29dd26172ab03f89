// Small-stack threads on POSIX threads, or on Windows threads.
#include "platform/thread.h"

#include <atomic>
#include <cstring>
#include <utility>

#if defined(_WIN32)
#include <process.h>
#include <windows.h>
#else
#include <pthread.h>
#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>
#endif

namespace kelb {
namespace {

// The sanitizers' frames are larger and their runtimes expect the default;
// the WebAssembly build has no threads to give a stack of its own to.
#if defined(KELB_SANITIZED) || defined(__EMSCRIPTEN__)
constexpr size_t THREAD_STACK = 0;
#else
constexpr size_t THREAD_STACK = size_t{1} << 20;
#endif

#ifdef KELB_TEST_HOOKS
std::atomic<unsigned long> started_count{0};
#endif

#if defined(_WIN32)
unsigned __stdcall thread_main(void* arg)
{
    std::unique_ptr<std::function<void()>> fn(static_cast<std::function<void()>*>(arg));
    (*fn)();
    return 0;
}
#else
// pthread_t is an integer on some hosts and a pointer on others: it is kept
// as its bytes.
static_assert(sizeof(pthread_t) <= sizeof(std::uintptr_t));

void* thread_main(void* arg)
{
    std::unique_ptr<std::function<void()>> fn(static_cast<std::function<void()>*>(arg));
    (*fn)();
    return nullptr;
}
#endif

} // namespace

#ifdef KELB_TEST_HOOKS
unsigned long threads_started() noexcept
{
    return started_count.load(std::memory_order_relaxed);
}
#endif

small_thread::small_thread(small_thread&& other) noexcept
    : handle_(other.handle_), started_(std::exchange(other.started_, false)),
      stack_(std::exchange(other.stack_, nullptr)), stack_len_(std::exchange(other.stack_len_, 0))
{
}

small_thread& small_thread::operator=(small_thread&& other) noexcept
{
    if (this != &other) {
        join();
        handle_ = other.handle_;
        started_ = std::exchange(other.started_, false);
        stack_ = std::exchange(other.stack_, nullptr);
        stack_len_ = std::exchange(other.stack_len_, 0);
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
#if defined(_WIN32)
    // The stack size is what is reserved; pages are committed as used.
    const uintptr_t t = _beginthreadex(nullptr, static_cast<unsigned>(THREAD_STACK), &thread_main, arg,
                                       STACK_SIZE_PARAM_IS_A_RESERVATION, nullptr);
    if (t == 0) {
        delete arg;
        return false;
    }
    handle_ = t;
#else
    pthread_attr_t attr;
    if (pthread_attr_init(&attr) != 0) {
        delete arg;
        return false;
    }
    if constexpr (THREAD_STACK != 0) {
        // A stack of its own with a guard page below it, which goes with
        // the thread (see stack_).
        const size_t guard = static_cast<size_t>(sysconf(_SC_PAGESIZE));
        void* area = mmap(nullptr, THREAD_STACK + guard, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS,
                          -1, 0);
        if (area == MAP_FAILED || mprotect(area, guard, PROT_NONE) != 0 ||
            pthread_attr_setstack(&attr, static_cast<char*>(area) + guard, THREAD_STACK) != 0) {
            if (area != MAP_FAILED)
                munmap(area, THREAD_STACK + guard);
            pthread_attr_destroy(&attr);
            delete arg;
            return false;
        }
        stack_ = area;
        stack_len_ = THREAD_STACK + guard;
    }
    // Interrupts go to the program's own threads, never to a helper of the
    // library's: in kelb the cleanup of an output then runs on the thread
    // that commits it, never beside it. A new thread starts with the mask
    // of its maker.
    sigset_t interrupts, before;
    sigemptyset(&interrupts);
    for (int sig : {SIGINT, SIGTERM, SIGHUP})
        sigaddset(&interrupts, sig);
    pthread_sigmask(SIG_BLOCK, &interrupts, &before);
    pthread_t t;
    const int rc = pthread_create(&t, &attr, &thread_main, arg);
    pthread_sigmask(SIG_SETMASK, &before, nullptr);
    pthread_attr_destroy(&attr);
    if (rc != 0) {
        delete arg;
        if (stack_ != nullptr)
            munmap(stack_, stack_len_);
        stack_ = nullptr;
        return false;
    }
    handle_ = 0;
    std::memcpy(&handle_, &t, sizeof t);
#endif
    started_ = true;
#ifdef KELB_TEST_HOOKS
    started_count.fetch_add(1, std::memory_order_relaxed);
#endif
    return true;
}

void small_thread::join() noexcept
{
    if (!started_)
        return;
#if defined(_WIN32)
    const HANDLE h = reinterpret_cast<HANDLE>(handle_);
    WaitForSingleObject(h, INFINITE);
    CloseHandle(h);
#else
    pthread_t t;
    std::memcpy(&t, &handle_, sizeof t);
    pthread_join(t, nullptr);
    if (stack_ != nullptr)
        munmap(stack_, stack_len_);
    stack_ = nullptr;
#endif
    started_ = false;
}

} // namespace kelb
