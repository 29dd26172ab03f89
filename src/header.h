// The header of a compressed file: magic, style, stored name, original size
// and (SAVED_SIZE only) the tree size estimate; its layout is format.h's.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "bintree.h"
#include "cause.h"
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

// On a stream: one call of the stream library per field.
[[nodiscard]] int write_header(FILE* stream, const file_header& header);
[[nodiscard]] int read_header(FILE* stream, file_header& header);

// The same on bytes in memory. write_header_to puts the header at buf
// (cap bytes; MAX_HEADER_LEN always suffice) and its length in len.
// read_header_from reads it from the len bytes at data, with the results
// and the partly filled record of read_header for bytes that end where the
// stream would; header_len receives its length. cut, when given, tells
// whether a failure came from the bytes ending inside the header, which
// more bytes of the same file could have mended. After a failure
// header_len says how far the fields it filled reach, and why, when given,
// receives the reason (naming no file: the caller knows which it read).
[[nodiscard]] int write_header_to(const file_header& header, uint8_t* buf, size_t cap, size_t& len);
[[nodiscard]] int read_header_from(const uint8_t* data, size_t len, file_header& header,
                                   size_t& header_len, bool* cut = nullptr, cause* why = nullptr);
// Whether the fields read_header_from took (header_len, also after a
// failure) reach the original length, so that header.size holds it.
bool header_holds_size(const file_header& header, size_t header_len);

} // namespace kelb
