// The buffer functions of the C interface with vectors, each on a context
// made for the call: the bytes that the memory jobs, the streaming expander
// and the file jobs are held against (the command's bytes).
#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <vector>

#include <kelb/kelb.h>
#include <kelb/kelb.hpp>

namespace kelb::test {

inline int compress_buffer(const void* data, size_t len, const char* stored_name,
                           std::vector<unsigned char>& out, int style = KELB_STYLE_DEFAULT)
{
    kelb::compressor c;
    return c.compress({static_cast<const unsigned char*>(data), len}, stored_name, out, style);
}

// stored_name, when given, receives the name held in the header (up to a
// zero byte); limit is the expander's.
inline int expand_buffer(const void* data, size_t len, std::vector<unsigned char>& out,
                         std::string* stored_name = nullptr,
                         unsigned long long limit = KELB_DEFAULT_EXPAND_LIMIT)
{
    kelb::expander e;
    e.set_limit(limit);
    const int rc = e.expand({static_cast<const unsigned char*>(data), len}, out);
    if (stored_name != nullptr)
        *stored_name = e.stored_name();
    return rc;
}

} // namespace kelb::test
