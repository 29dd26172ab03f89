// Placeholder until the module is written.
#include "compress.h"
#include "../result.h"

namespace kelb {
int compress_file(const char*, const char*, int) { return RC_FAILED; }
} // namespace kelb
