// The jobs whose input and output the caller opened: descriptors and the
// caller's read and write functions. Nothing is named or put in place; what
// the engines make goes to the output as it comes.
#pragma once

#include <cstdint>
#include <string>

#include "platform/byte_io.h"

namespace kelb {

class job_context;
class progress_meter;
struct job_report;

// Compresses the bytes of in_fd from its position to its end into out,
// stored as stored_name: both passes read at the file's offsets, and in_fd
// is left at its end on success. A descriptor without a position or a
// length (a pipe, a socket, a terminal) is refused before anything is
// written. meter, when given, is told what is read (twice the length).
[[nodiscard]] int compress_descriptor(job_context& ctx, int in_fd, const std::string& stored_name, int style,
                                      byte_sink& out, job_report& report, progress_meter* meter);

// A caller's input that can start again from its first byte.
struct rereadable_input {
    read_fn read;
    void* user;
    bool (*rewind)(void* user);
};

// Compresses what in gives into out: a first pass to its end counts it,
// then it is rewound and a second pass, which must give the same length,
// is encoded. meter is told what the second pass reads, once the first has
// measured the input.
[[nodiscard]] int compress_input(job_context& ctx, const rereadable_input& in, const std::string& stored_name,
                                 int style, byte_sink& out, job_report& report, progress_meter* meter);

// Restores the compressed file that read gives (pieces of any size, each
// taken as soon as it comes) into out, with the streaming expander's
// bounded memory, on this thread. meter, when given, is told the restored
// bytes written, of the original's length.
[[nodiscard]] int expand_input(job_context& ctx, read_fn read, void* user, byte_sink& out, job_report& report,
                               progress_meter* meter);

// A read_fn and a write_fn over a descriptor; user points to the int.
long long read_descriptor(void* fd, void* buf, size_t cap, int& error);
int write_descriptor(void* fd, const void* data, size_t len);

} // namespace kelb
