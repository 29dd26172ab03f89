// File helpers of the jobs: measuring a stream, streams that close
// themselves and carry a large buffer, and the safe form of a stored name.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "cause.h"

namespace kelb {

// The length of an open stream, found by seeking to its end; the earlier
// position is restored. -1 when any of the seeks or the position read fails.
int64_t file_size(FILE* stream);

// The stdio buffer of the streams the commands open: the engines read and
// write in large blocks, and a small buffer would split each into many calls.
inline constexpr size_t STREAM_BUFFER_SIZE = size_t{1} << 20;
inline constexpr size_t STREAM_BUFFER_ALIGN = 4096;

// A stdio stream with a buffer of its own, closed when the object goes away
// (a failed command leaves its output as far as it was written, just as the
// end of the process would). close() reports what fclose gives.
class stream_file {
public:
    stream_file() = default;
    ~stream_file() { close(); }
    stream_file(const stream_file&) = delete;
    stream_file& operator=(const stream_file&) = delete;

    // fopen with mode; false when it fails. A buffer that cannot be had
    // leaves the stream with the library's default buffering.
    bool open(const char* name, const char* mode, size_t buffer_size = STREAM_BUFFER_SIZE);
    // Takes over an open stream (null: false) and gives it the buffer.
    bool attach(FILE* file, size_t buffer_size = STREAM_BUFFER_SIZE);
    FILE* get() const { return file_; }
    // 0 on success or when nothing is open, EOF when fclose fails.
    int close();

private:
    struct free_deleter {
        void operator()(char* p) const;
    };
    FILE* file_ = nullptr;
    std::unique_ptr<char, free_deleter> buffer_; // must outlive file_
};

// The form of a stored name under which extraction may write. Names are
// read as DOS and Windows, where the format comes from, read them, so that
// one compressed file restores to the same place on every host: '\'
// separates components as '/' does; a leading "\\?\" or "\\.\", a drive
// ("C:", with or without a separator after it, behind one of those or
// alone) or a "\\server\share\" is dropped; then every empty, "." and ".."
// component is, so that the result always lies inside the current folder.
// The result is joined with '/'; a trailing separator is kept, so a name
// that designates a folder still cannot be written. RC_BAD_FORMAT (out
// empty) when nothing is left.
// windows_host adds what Windows alone cannot take and every other host
// restores as an ordinary name: a component of dots and blanks only is
// dropped (Windows would trim it to ".." or nothing), and a reserved
// device name (CON, PRN, AUX, NUL, COM1-9, LPT1-9, in any case, with or
// without an extension) or a ':' in a component is refused (RC_BAD_FORMAT).
// why, when given, receives the reason of a refusal (naming no file: the
// caller knows the one the name came from).
[[nodiscard]] int safe_stored_name(const char* stored_name, bool windows_host, std::string& out,
                                   cause* why = nullptr);

// safe_stored_name by the rules of this host; empty when refused.
std::string safe_output_name(const char* stored_name, cause* why = nullptr);

} // namespace kelb
