// Placeholder until the module is written.
#include "expand.h"
#include "../result.h"

namespace kelb {
int expand_file(const char*) { return RC_FAILED; }
int file_exists(const char*) { return 0; }
int backup_file(const char*) { return RC_FAILED; }
} // namespace kelb
