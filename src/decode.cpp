// Placeholder until the module is written.
#include "decode.h"
#include "decode_fast.h"
#include "result.h"

namespace kelb {
int decode_data(FILE* in, FILE* out, tree_node* tree, uint32_t count) { return decode_data_fast(in, out, tree, count); }
int decode_data_simple(FILE*, FILE*, tree_node*, uint32_t) { return RC_FAILED; }
} // namespace kelb
