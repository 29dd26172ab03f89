// Placeholder until the module is written.
#include "decode_fast.h"
#include "decode.h"

namespace kelb {
int decode_data_fast(FILE* in, FILE* out, tree_node* tree, uint32_t count, const decode_options&) { return decode_data_simple(in, out, tree, count); }
} // namespace kelb
