// The bit stream: one buffered pass at a time over a FILE, bits most
// significant first, passes beginning and ending on byte boundaries.
#pragma once

#include <cstdio>

namespace kelb {

inline constexpr int BIO_BUF_SIZE = 2048;

enum : int {
    BIO_READ = 0,
    BIO_READ_END = 1,
    BIO_WRITE = 2,
    BIO_WRITE_END = 3,
};

int bio_set_mode(FILE* stream, int mode);
int bio_get_bit();
int bio_get_byte();
int bio_put_bit(int bit);
int bio_put_byte(int value);
int bio_write_bits(int value, int count);

} // namespace kelb
