// The jobs' context, and the jobs on memory: a whole compressed file made
// from a byte span, and a byte span restored from a whole compressed file,
// with no file in between. The C interface is a thin layer over these and
// the file jobs (compress_job.h, expand_job.h).
//
// A job_context owns what consecutive jobs reuse (the thread pool, made at
// the first job that wants threads and kept for every later one), the
// options and the cause of the last job. One context serves one thread at a
// time; independent contexts may run at the same time on different threads.
//
// Memory beyond the input and the output: a few MiB on one thread; on many,
// the rounds of the encoder and the two windows of the decoder with their
// chunks' outputs (each sized by its shortest codes and about 128 KiB at
// most, whatever the codes), which grow with the threads up to a bound:
// about 20 MiB on 15 CPUs. When they cannot be had the engines run on fewer
// threads, then on one.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "cause.h"
#include "header.h"
#include "platform/byte_io.h"
#include "result.h"

namespace kelb {

// The result code a library caller sees for one of the core's: a tree node
// that could not be allocated is memory that ran out like any other.
[[nodiscard]] inline int public_code(int code) noexcept
{
    return code == RC_NO_NODE_MEMORY ? RC_NO_MEMORY : code;
}

// What a file job did, for the C interface's kelb_file_info. Fields a job
// does not produce stay empty or 0.
struct job_report {
    std::string output_name;      // the file written
    std::string backup_name;      // expand: where an existing file was moved, also after a later failure
    std::string stored_name;      // the original file's name as held in the header
    uint64_t original_size = 0;   // the original file's length, from the header
    uint64_t compressed_size = 0; // the compressed file's whole length
    float ratio = 0.0f;           // compressed_size / original_size * 100, as kelb prints it
};

struct job_options {
    int threads = 0; // 0: the CPUs this process may use; 1: never start a thread
    uint64_t expand_limit = UINT64_MAX; // the largest original that expand_quiet restores
};

class job_context {
public:
    explicit job_context(const job_options& options = {});
    ~job_context();
    job_context(const job_context&) = delete;
    job_context& operator=(const job_context&) = delete;

    const job_options& options() const noexcept;
    // Takes effect at the next job; a pool of another size is let go.
    void set_options(const job_options& options) noexcept;

    struct state; // the pool and the cause (api/job_state.h)
    state& internals() noexcept;
    // Why the last job on this context ended as it did: each job clears it
    // as it starts, and a failure fills it where it happens.
    cause& why() noexcept;

private:
    std::unique_ptr<state> state_;
};

// The header of a compression of len bytes under stored_name (1..66 bytes)
// and style (0 for SAVED_SIZE), its tree not yet made.
[[nodiscard]] file_header header_for(const std::string& stored_name, int style, uint64_t len) noexcept;

// The largest compressed file a len-byte input stored under a name of
// name_len bytes can give, whatever its content and style: the header, the
// largest tree (511 nodes of 9 bits) and len bytes of codes (a
// minimum-redundancy code of at most 256 leaves is never longer on average
// than the 8 bits of a byte).
[[nodiscard]] uint64_t compress_bound(uint64_t len, size_t name_len) noexcept;

// Compresses len bytes at data into out, byte for byte the file
// compress_quiet writes for a file of that content named stored_name
// (1..66 bytes). Result codes as the commands give them; RC_NO_MEMORY when
// out cannot take the whole file (checked before anything is written) or
// memory runs out. needed, when given, receives the whole file's length as
// soon as it is known (from the counts, before any code is written), also
// when out cannot take it. out holds an unspecified prefix after a failure.
[[nodiscard]] int compress_memory(job_context& ctx, const void* data, size_t len,
                                  const std::string& stored_name, int style, byte_sink& out,
                                  uint64_t* needed = nullptr) noexcept;

// Restores the compressed file held in len bytes at data into out; a header
// that announces more bytes than out can take is RC_NO_MEMORY before any
// decoding. announced, when given, receives that length whenever the
// header's length field was read, also after a failure. stored_name, when
// given, receives the name as held.
[[nodiscard]] int expand_memory(job_context& ctx, const void* data, size_t len, byte_sink& out,
                                std::string* stored_name, uint64_t* announced = nullptr) noexcept;

} // namespace kelb
