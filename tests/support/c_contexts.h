// The C interface as its tests use it: a compressor and an expander freed
// with their scope, and a whole compressed file as a string.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "kelb/kelb.h"

namespace kelb::test {

struct contexts {
    explicit contexts(int threads = 1)
        : c(kelb_compressor_create(threads)), e(kelb_expander_create(threads))
    {
    }
    ~contexts()
    {
        kelb_compressor_free(c);
        kelb_expander_free(e);
    }
    contexts(const contexts&) = delete;
    contexts& operator=(const contexts&) = delete;

    kelb_compressor* c;
    kelb_expander* e;
};

// The compressed file of text through the allocating form.
inline std::string packed(kelb_compressor* c, const std::string& text, const char* name, int style = 0)
{
    void* out = nullptr;
    size_t len = 0;
    EXPECT_EQ(kelb_compress_alloc(c, text.data(), text.size(), name, style, &out, &len), KELB_OK);
    std::string s(static_cast<const char*>(out), len);
    kelb_free(out);
    return s;
}

// The same through a compressor of its own, for tests that need no other.
inline std::string packed(const std::string& text, const char* name, int style = 0)
{
    contexts k;
    return packed(k.c, text, name, style);
}

} // namespace kelb::test
