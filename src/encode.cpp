// Placeholder until the module is written.
#include "encode.h"
#include "encode_fast.h"
#include "result.h"

namespace kelb {
void collect_leaves(leaf_table&, tree_node*) {}
int encode_symbol(int, const leaf_table&) { return -1; }
int encode_data(FILE* in, FILE* out, tree_node* tree, uint32_t count) { return encode_data_fast(in, out, tree, count); }
int encode_data_simple(FILE*, FILE*, tree_node*, uint32_t) { return RC_FAILED; }
} // namespace kelb
