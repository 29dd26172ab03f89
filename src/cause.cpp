// Failure records.
#include "cause.h"

#include <system_error>

namespace kelb {

// Keeps one failure per record: a stored code other than RC_OK blocks later failures and remarks
// until clear() empties the record. The two system-error functions build their text first and
// store it through fail, then add the error number. Allocation failures are caught inside the
// noexcept functions, so recording costs at most the texts.
void cause::clear()
{
    code = RC_OK;
    system_error = 0;
    file.clear();
    reason.clear();
}

namespace {

// Out of memory for the texts, the code stands alone.
void set_texts(cause* why, std::string_view file, std::string_view reason) noexcept
{
    try {
        why->file = file;
        why->reason = reason;
    } catch (...) {
        // Either assignment may have thrown, so both texts go: no new file name is left beside an
        // old reason.
        why->file.clear();
        why->reason.clear();
    }
}

} // namespace

int fail(cause* why, int code, std::string_view file, std::string_view reason) noexcept
{
    if (why == nullptr || why->recorded() || code == RC_OK)
        return code;
    why->code = code;
    why->system_error = 0;
    set_texts(why, file, reason);
    return code;
}

int fail_system(cause* why, int code, std::string_view file, int error) noexcept
{
    if (why == nullptr || why->recorded() || code == RC_OK)
        return code;
    try {
        // The text the C library gives the error, thread-safe where strerror
        // may not be.
        fail(why, code, file, std::generic_category().message(error));
    } catch (...) {
        fail(why, code, "", "");
    }
    // Set last, because fail resets system_error to 0.
    why->system_error = error;
    return code;
}

int fail_system_because(cause* why, int code, std::string_view file, std::string_view what, int error) noexcept
{
    if (why == nullptr || why->recorded() || code == RC_OK)
        return code;
    try {
        std::string reason(what);
        reason.append(": ").append(std::generic_category().message(error));
        fail(why, code, file, reason);
    } catch (...) {
        fail(why, code, "", "");
    }
    why->system_error = error;
    return code;
}

void name_file(cause* why, std::string_view file) noexcept
{
    // A name already present stays; only an empty one is filled in.
    if (why == nullptr || !why->recorded() || !why->file.empty())
        return;
    try {
        why->file = file;
    } catch (...) {
    }
}

void remark(cause* why, std::string_view file, std::string_view reason) noexcept
{
    if (why != nullptr && !why->recorded())
        set_texts(why, file, reason);
}

std::string bytes_after_data(uint64_t n)
{
    return with_commas(n) + (n == 1 ? " byte after the end of the data was ignored"
                                    : " bytes after the end of the data were ignored");
}

std::string with_commas(uint64_t n)
{
    std::string digits = std::to_string(n);
    // Working from the right keeps the positions still to come valid: 1234567 becomes 1234,567,
    // then 1,234,567.
    for (size_t at = digits.size(); at > 3; at -= 3)
        digits.insert(at - 3, 1, ',');
    return digits;
}

} // namespace kelb
