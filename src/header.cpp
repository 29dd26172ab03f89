// Placeholder until the module is written.
#include "header.h"

namespace kelb {
int write_header(FILE*, const file_header&) { return RC_IO_ERROR; }
int read_header(FILE*, file_header&) { return RC_IO_ERROR; }
} // namespace kelb
