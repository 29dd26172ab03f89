// Placeholder until the module is written.
#include "fileutil.h"

namespace kelb {
int64_t file_size(FILE*) { return -1; }
} // namespace kelb
