// Names the jobs derive from the names they are given, and the ratio they
// report.
#include "api/names.h"

#include <cstdlib>
#include <cstring>
#include <memory>

namespace kelb {

namespace {

struct free_deleter {
    void operator()(char* p) const { std::free(p); }
};
using owned_text = std::unique_ptr<char, free_deleter>;

} // namespace

char* make_file_name(const char* base, const char* ext, int strip, int max)
{
    if (base == nullptr)
        base = "";
    if (ext == nullptr)
        ext = "";
    size_t base_len = std::strlen(base);
    if (strip) {
        // The first '.' of the last component: one in a folder name would
        // put the derived name in another folder ("a.d/x.txt" gives
        // "a.d/x" + ext, not "a" + ext).
        const char* last = std::strrchr(base, '/');
#ifdef _WIN32
        if (const char* back = std::strrchr(base, '\\'); back != nullptr && (last == nullptr || back > last))
            last = back;
#endif
        const char* leaf = last != nullptr ? last + 1 : base;
        if (const char* dot = std::strchr(leaf, '.'))
            base_len = static_cast<size_t>(dot - base);
    }
    size_t ext_len = std::strlen(ext);
    size_t limit = max > 0 ? static_cast<size_t>(max) : 0;
    size_t total = base_len + ext_len;
    if (total > limit)
        total = limit;

    owned_text joined(static_cast<char*>(std::malloc(total + 1)));
    if (!joined)
        return nullptr;
    size_t from_base = base_len < total ? base_len : total;
    std::memcpy(joined.get(), base, from_base);
    std::memcpy(joined.get() + from_base, ext, total - from_base);
    joined.get()[total] = '\0';
    return dup_string(joined.get());
}

char* dup_string(const char* text)
{
    if (text == nullptr || text[0] == '\0')
        return nullptr;
    size_t len = std::strlen(text);
    char* copy = static_cast<char*>(std::malloc(len + 1));
    if (copy == nullptr)
        return nullptr;
    std::memcpy(copy, text, len + 1);
    return copy;
}

float compression_ratio(int64_t compressed_len, uint64_t original_len)
{
    // Divide first, in extended precision, then scale; rounding the result
    // to float only at the end is what makes 247 / 2000 print as 12.4.
    long double quotient = static_cast<long double>(compressed_len) /
                           static_cast<long double>(original_len);
    return static_cast<float>(quotient * 100.0);
}

const char* result_text(int code)
{
    static const char* const texts[6] = {
        "no error",
        "invalid arguments",
        "invalid file-format",
        "memory allocation error",
        "file I/O error",
        "error encountered",
    };
    if (code < 0 || code > 5)
        return "unknown result";
    return texts[code];
}

} // namespace kelb
