// Placeholder until the module is written.
#include "encode_fast.h"
#include "encode.h"

namespace kelb {
int encode_data_fast(FILE* in, FILE* out, tree_node* tree, uint32_t count, const encode_options&) { return encode_data_simple(in, out, tree, count); }
} // namespace kelb
