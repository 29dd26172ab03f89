// Placeholder until the module is written.
#include "tree_io.h"

namespace kelb {
int analyse_and_write_header(FILE*, FILE*, file_header&) { return RC_FAILED; }
int write_tree(FILE*, tree_node*) { return RC_FAILED; }
void write_tree_node(tree_node*, int& rc) { rc = RC_BAD_FORMAT; }
int read_header_and_tree(FILE*, file_header&) { return RC_FAILED; }
int read_tree(FILE*, tree_node*&) { return RC_FAILED; }
tree_node* read_tree_node(int& rc) { rc = RC_BAD_FORMAT; return nullptr; }
int tree_size_estimate(int leaf_count) { return (10 * leaf_count - 1) / 8 + 1; }
} // namespace kelb
