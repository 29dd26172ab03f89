// Placeholder until the module is written.
#include "view.h"
#include "../result.h"

namespace kelb {
int view_file(const char*) { return RC_FAILED; }
} // namespace kelb
