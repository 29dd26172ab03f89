// Placeholder until the module is written.
#include "histogram.h"

namespace kelb {
// Counts are added to whatever the table already holds, so successive blocks accumulate.
void histogram_add(const unsigned char* data, size_t len, byte_counts& counts) { for (size_t i = 0; i < len; ++i) ++counts[data[i]]; }
uint64_t histogram_stream(FILE* in, uint64_t limit, byte_counts& counts)
{
    uint64_t n = 0;
    int c;
    // The limit is tested first, so the byte after it stays unread.
    while (n < limit && (c = std::fgetc(in)) != EOF) { ++counts[static_cast<unsigned char>(c)]; ++n; }
    return n;
}
} // namespace kelb
