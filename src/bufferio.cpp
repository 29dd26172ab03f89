// Placeholder until the module is written.
#include "bufferio.h"
#include "result.h"

namespace kelb {
int bio_set_mode(FILE*, int) { return RC_FAILED; }
int bio_get_bit() { return -1; }
int bio_get_byte() { return -1; }
int bio_put_bit(int) { return -1; }
int bio_put_byte(int) { return -1; }
int bio_write_bits(int, int) { return -1; }
} // namespace kelb
