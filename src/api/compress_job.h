// The compress job: one file into one compressed file, without printing.
#pragma once

#include <cstdint>
#include <string>

namespace kelb {

class job_context;

// What a successful compression produced.
struct compress_info {
    std::string output_name;   // the file written
    uint64_t original_len = 0; // bytes of the original file
    int64_t compressed_len = 0; // bytes of the compressed file
    float ratio = 0;           // compressed_len as a percentage of original_len
};

// The whole command without printing: file_name is compressed into out_name,
// or, when out_name is empty, into the name derived from file_name. style 0
// means SAVED_SIZE. The counting and the encoding run on the threads ctx
// allows. Returns a result code; info is filled on RC_OK.
int compress_quiet(job_context& ctx, const char* file_name, const char* out_name, int style,
                   compress_info& info);

} // namespace kelb
