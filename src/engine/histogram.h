// Counting the byte values of an input: large block reads and several
// sub-tables, merged at the end; many threads for large inputs.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "code_tree.h"

namespace kelb {

class work_pool;
class pool_holder;
class byte_source;

// Adds the counts of the len bytes at data to counts.
void histogram_add(const unsigned char* data, size_t len, byte_counts& counts);

// Reads up to limit bytes from in and counts them; stops without complaint at
// the end of the file or a read error. Returns the number of bytes counted.
uint64_t histogram_stream(FILE* in, uint64_t limit, byte_counts& counts);

// histogram_add spread over threads threads (0: the CPUs this process may
// run on).
void histogram_add_parallel(const unsigned char* data, size_t len, byte_counts& counts,
                            int threads = 0);

// histogram_add spread over the threads of pool.
void histogram_add_on(work_pool& pool, const unsigned char* data, size_t len,
                      byte_counts& counts);

// histogram_stream with a given number of threads (0: the CPUs this process
// may run on) and read block size (0: the default); tests force small blocks
// and several threads on small inputs with it.
uint64_t histogram_stream_with(FILE* in, uint64_t limit, byte_counts& counts, int threads,
                               size_t block_size);

// Reads up to limit bytes of in and counts them, on the threads of pool when
// the input is large (or block_size, when not 0, forces small blocks); a
// memory source is counted where it lies, a mapped one in place on this
// thread. Stops without complaint at the end
// of the data or a read error; returns the number of bytes counted. Without
// memory for its blocks or threads it counts on fewer threads, at last on
// this one with a buffer on the stack.
uint64_t histogram_read(byte_source& in, uint64_t limit, byte_counts& counts, pool_holder& pool,
                        size_t block_size = 0);

} // namespace kelb
