// The memory jobs as the library's buffer functions run them, with vectors,
// on one context kept for every input, as a program keeps its own.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "api/jobs.h"
#include "platform/byte_io.h"

namespace kelb_fuzz {

inline kelb::job_context& memory_context()
{
    static kelb::job_context ctx;
    return ctx;
}

// out receives the whole compressed file, or nothing after a failure.
inline int compress_memory(const void* data, size_t len, const std::string& stored_name,
                           std::vector<unsigned char>& out, int style)
{
    kelb::byte_sink sink = kelb::byte_sink::to_vector(out, UINT64_MAX);
    const int rc = kelb::compress_memory(memory_context(), data, len, stored_name, style, sink);
    if (rc != kelb::RC_OK)
        out.clear();
    return rc;
}

// out receives the restored bytes, at most limit of them, or nothing after
// a failure; stored_name the name exactly as the header holds it.
inline int expand_memory(const void* data, size_t len, std::vector<unsigned char>& out,
                         std::string* stored_name, uint64_t limit = uint64_t{1} << 30)
{
    kelb::byte_sink sink = kelb::byte_sink::to_vector(out, limit);
    const int rc = kelb::expand_memory(memory_context(), data, len, sink, stored_name);
    if (rc != kelb::RC_OK)
        out.clear();
    return rc;
}

} // namespace kelb_fuzz
