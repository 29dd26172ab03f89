// One call at a time on a context: the C interface takes a context's flag
// for the length of a call, and a call that finds it taken (another thread
// using the same context, or a progress callback calling its own context)
// is refused at once, touching nothing of the context, its record
// included: no race on its state, no wait on its threads.
#pragma once

#include <atomic>

namespace kelb {

class in_use {
public:
    // Holds the flag of ctx (any type with a member busy of this class)
    // while it lives; false when ctx is null or taken.
    class hold {
    public:
        template <class Context>
        explicit hold(Context* ctx) noexcept
            : flag_(ctx != nullptr && !ctx->busy.taken_.exchange(true, std::memory_order_acquire) ? &ctx->busy
                                                                                                   : nullptr)
        {
        }
        ~hold()
        {
            if (flag_ != nullptr)
                flag_->taken_.store(false, std::memory_order_release);
        }
        hold(const hold&) = delete;
        hold& operator=(const hold&) = delete;
        explicit operator bool() const noexcept { return flag_ != nullptr; }

    private:
        in_use* flag_;
    };

private:
    std::atomic<bool> taken_{false};
};

} // namespace kelb
