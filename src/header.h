// The header of a compressed file: magic, style, stored name, original size
// and (SAVED_SIZE only) the tree size estimate.
#pragma once

#include <cstdint>
#include <cstdio>

#include "bintree.h"
#include "result.h"

namespace kelb {

struct file_header {
    int8_t style;
    uint8_t n;                   // meaningful bytes of name, 1..MAX_FNAME_LEN
    char name[MAX_FNAME_LEN];    // no terminating zero
    uint32_t size;               // original length = number of coded symbols
    uint32_t tree_size;          // stored only under SAVED_SIZE
    tree_node* tree;             // in memory only
};

[[nodiscard]] int write_header(FILE* stream, const file_header& header);
[[nodiscard]] int read_header(FILE* stream, file_header& header);

} // namespace kelb
