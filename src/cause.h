// Why a job ended as it did, beside its result code: the errno of the system
// call that failed, the file concerned and one line for a person to read
// ("kelb: <file>: <reason>"). The caller of a job owns the record (a context
// holds one); it is filled where a failure happens, by whoever knows it
// best, and carried up unchanged: the first failure recorded stays, so the
// layers above may record their own view of it without hiding the cause.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "result.h"

namespace kelb {

struct cause {
    int code = RC_OK;     // the code of the failure recorded; RC_OK while there is none
    int system_error = 0; // errno of the system call that failed, 0 when the cause was not one
    std::string file;     // as the caller or the job named it; empty when none
    std::string reason;   // lower case, no newline, no final period; with RC_OK, a remark's or empty

    bool recorded() const { return code != RC_OK; }
    void clear();
};

// Records a failure in why, when given and when it holds none yet, and
// returns code. reason is the project's own text. Without memory for the
// texts only the code is recorded.
int fail(cause* why, int code, std::string_view file, std::string_view reason) noexcept;
// The same for a failed system call: the reason is the system's own text of
// error (strerror), and system_error is error.
int fail_system(cause* why, int code, std::string_view file, int error) noexcept;
// The same with the project's own words in front: "<what>: <the system's text>".
int fail_system_because(cause* why, int code, std::string_view file, std::string_view what, int error) noexcept;
// Names the file of a failure recorded without one (the format readers do
// not know the file they read).
void name_file(cause* why, std::string_view file) noexcept;
// A remark on a job that succeeds: file and reason are set while code stays
// RC_OK, unless a failure is recorded (a later failure replaces the
// remark). A job that wants to say something a person should know, though
// nothing failed, says it so.
void remark(cause* why, std::string_view file, std::string_view reason) noexcept;

// The reasons the decoders share: bits other than 0 after the last code,
// and the bytes behind the data section that a restore leaves unread.
inline constexpr const char* DAMAGED_FILL_REASON = "damaged: bits after the last code are not 0";
std::string bytes_after_data(uint64_t n);

// n with thousands separators: 1,204.
std::string with_commas(uint64_t n);

} // namespace kelb
