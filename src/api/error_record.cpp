// The records behind kelb_*_last_error.
#include "api/error_record.h"

#include "api/names.h"

namespace kelb {

void error_record::set(int code, const cause& why) noexcept
{
    record_ = kelb_error{code, 0, "", ""};
    // A success may carry a remark (a cause with reason and no code); a
    // failure met and overcome on the way is no remark.
    if (code == KELB_MORE || (code == KELB_OK && (why.recorded() || why.reason.empty())))
        return;
    record_.system_error = code == KELB_OK ? 0 : why.system_error;
    try {
        file_ = why.file;
        reason_ = why.reason.empty() ? result_text(code) : why.reason;
        record_.file = file_.c_str();
        record_.reason = reason_.c_str();
    } catch (...) {
        record_.file = "";
        record_.reason = code == KELB_OK ? "" : result_text(code);
    }
}

const kelb_error* error_record::no_context() noexcept
{
    static const kelb_error none{KELB_BAD_ARGS, 0, "", "no context (the pointer is NULL)"};
    return &none;
}

} // namespace kelb
