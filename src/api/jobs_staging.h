// Stand-in for the byte sink of the memory jobs (api/jobs.h) until the
// engines' own sinks (platform/byte_io.h) arrive, with the part of their
// interface the C layer uses: a caller's buffer of fixed capacity.
#pragma once

#if __has_include("platform/byte_io.h")
#error "the engines' byte sinks are here: these stand-ins (api/jobs_staging.*) go"
#endif

#include <cstddef>
#include <cstdint>

#include "api/jobs.h"

namespace kelb {

class byte_sink {
public:
    // Writes fill the capacity bytes at buf, which must outlive the sink.
    static byte_sink to_buffer(void* buf, size_t capacity) noexcept
    {
        byte_sink sink;
        sink.buf_ = static_cast<unsigned char*>(buf);
        sink.limit_ = capacity;
        return sink;
    }

    // False, taking nothing, when the bytes do not fit.
    bool write(const void* data, size_t len) noexcept;
    uint64_t written() const noexcept { return written_; }
    uint64_t room() const noexcept { return limit_ - written_; }
    bool over_limit() const noexcept { return over_limit_; }

private:
    byte_sink() = default;

    unsigned char* buf_ = nullptr;
    uint64_t limit_ = 0;
    uint64_t written_ = 0;
    bool over_limit_ = false;
};

} // namespace kelb
