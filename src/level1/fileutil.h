// File helpers of the program layer.
#pragma once

#include <cstdint>
#include <cstdio>

namespace kelb {

// The length of an open stream, found by seeking to its end; the earlier
// position is restored. -1 when any of the seeks or the position read fails.
int64_t file_size(FILE* stream);

} // namespace kelb
