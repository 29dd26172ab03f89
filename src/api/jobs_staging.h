// Stand-in for the byte sink of the memory jobs (api/jobs.h) until the
// engines' own sinks take over: a caller's buffer of fixed capacity. Only
// the C interface and the stand-in jobs use it.
#pragma once

#include <cstddef>
#include <cstdint>

#include "api/jobs.h"

namespace kelb {

class byte_sink {
public:
    byte_sink(void* data, size_t capacity) noexcept
        : data_(static_cast<unsigned char*>(data)), capacity_(capacity)
    {
    }

    size_t size() const noexcept { return size_; }
    size_t capacity() const noexcept { return capacity_; }
    // RC_NO_MEMORY, writing nothing, when the bytes do not fit.
    [[nodiscard]] int write(const void* bytes, size_t len) noexcept;

private:
    unsigned char* data_;
    size_t capacity_;
    size_t size_ = 0;
};

} // namespace kelb
