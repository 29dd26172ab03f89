// The kelb_error of a context: the record the C interface hands out and the
// texts it points to, taken from the context's cause after every call.
#pragma once

#include <string>

#include "kelb/kelb.h"
#include "cause.h"

namespace kelb {

class error_record {
public:
    // After a call that returned code, with why its cause: empty texts for
    // KELB_MORE and for KELB_OK without a remark, the remark's for KELB_OK
    // with one, the cause's for a failure (the code's message when the
    // cause has no reason, as when memory ran out for its texts).
    void set(int code, const cause& why) noexcept;
    const kelb_error* get() const noexcept { return &record_; }

    // What a function given no context reports.
    static const kelb_error* no_context() noexcept;

private:
    kelb_error record_{KELB_OK, 0, "", ""};
    std::string file_;
    std::string reason_;
};

} // namespace kelb
