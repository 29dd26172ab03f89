// Names the jobs derive from the names they are given, and the ratio they
// report.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <memory>

namespace kelb {

// Owns a string of make_file_name or dup_string.
struct free_deleter {
    void operator()(char* p) const noexcept { std::free(p); }
};
using owned_text = std::unique_ptr<char, free_deleter>;

// base (cut at the first '.' of its last component when strip is set) followed by ext, cut to at
// most max characters. Null when memory runs out or the result is empty.
// Release with free().
char* make_file_name(const char* base, const char* ext, int strip, int max);

// A malloc'd copy of a non-empty string; null for an empty one or when memory
// runs out.
char* dup_string(const char* text);

// The compressed length as a percentage of the original: the quotient taken
// in extended precision, times 100, held in single precision as printed.
// An original length of 0 gives infinity.
float compression_ratio(int64_t compressed_len, uint64_t original_len);

// The message of a result code ("file I/O error", ...), that of the
// streaming calls' -1, and "unknown result" for any other value.
const char* result_text(int code);

} // namespace kelb
