// The buffer functions of the C interface with vectors, each on a context
// made for the call: the bytes that the memory jobs, the streaming expander
// and the file jobs are held against (the command's bytes).
#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <vector>

#include <kelb/kelb.h>

namespace kelb::test {

// out is replaced by the result: emptied after a failure.
inline int adopt_result(int rc, void* data, size_t len, std::vector<unsigned char>& out)
{
    const auto* p = static_cast<const unsigned char*>(data);
    out.assign(p, p + (rc == KELB_OK ? len : 0));
    kelb_free(data);
    return rc;
}

inline int compress_buffer(const void* data, size_t len, const char* stored_name,
                           std::vector<unsigned char>& out, int style = KELB_STYLE_DEFAULT)
{
    kelb_compressor* c = kelb_compressor_create(0);
    void* packed = nullptr;
    size_t packed_len = 0;
    const int rc = kelb_compress_alloc(c, data, len, stored_name, style, &packed, &packed_len);
    kelb_compressor_free(c);
    return adopt_result(rc, packed, packed_len, out);
}

// stored_name, when given, receives the name held in the header (up to a
// zero byte); limit is the expander's.
inline int expand_buffer(const void* data, size_t len, std::vector<unsigned char>& out,
                         std::string* stored_name = nullptr,
                         unsigned long long limit = KELB_DEFAULT_EXPAND_LIMIT)
{
    kelb_expander* e = kelb_expander_create(0);
    kelb_expander_set_limit(e, limit);
    void* plain = nullptr;
    size_t plain_len = 0;
    const int rc = kelb_expand_alloc(e, data, len, &plain, &plain_len);
    if (stored_name != nullptr)
        *stored_name = kelb_expander_stored_name(e);
    kelb_expander_free(e);
    return adopt_result(rc, plain, plain_len, out);
}

} // namespace kelb::test
