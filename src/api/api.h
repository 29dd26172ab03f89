// The library's C++ functions of the first release, now internal: the file
// jobs as job_result records and the buffer jobs on vectors. The C
// interface (include/kelb/kelb.h) runs its file jobs on these; the tests and
// fuzzers use them directly.
//
// Every function reports a result code (0 to 5, the exit statuses of the
// command line) and throws nothing.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace kelb {

class job_context;

// Result codes, equal to the exit statuses of the kelb command.
namespace rc {
inline constexpr int OK = 0;         // "no error"
inline constexpr int BAD_ARGS = 1;   // "invalid arguments": a name, style or pointer a call cannot take
inline constexpr int BAD_FORMAT = 2; // "invalid file-format": not a kelb file, a damaged tree, an unusable stored name
inline constexpr int NO_MEMORY = 3;  // "memory allocation error"
inline constexpr int IO_ERROR = 4;   // "file I/O error", also an input of 4 GiB or more
inline constexpr int FAILED = 5;     // "error encountered"
} // namespace rc

// Tree styles, the -sN switch of the command line.
namespace tree_style {
inline constexpr int DEFAULT = 0;    // SAVED_SIZE
inline constexpr int MAX_SIZE = 1;   // a leaf for every byte value, occurring or not
inline constexpr int SAVED_SIZE = 2; // leaves for the occurring values; header holds a tree size
inline constexpr int AUTO_SIZE = 3;  // the SAVED_SIZE tree without the tree size field
} // namespace tree_style

// The longest name a compressed file can store.
inline constexpr std::size_t MAX_NAME_LEN = 66;

// What a file function did. Fields that a function does not produce stay
// empty or 0; after a failure only code is set, and backup_name when
// expand_to_file made a backup before it failed.
struct job_result {
    int code = rc::OK;
    std::string stored_name;     // the original file's name as held in the header
    uint64_t original_size = 0;  // the original file's length, from the header
    int64_t compressed_size = 0; // the compressed file's whole length
    float ratio = 0.0f;          // compressed_size / original_size * 100, as kelb prints it
    std::string output_name;     // the file written
    std::string backup_name;     // expand: where an existing file was moved; empty when none
    bool node_memory = false;    // code is NO_MEMORY because a code tree node could not be had

    bool ok() const noexcept { return code == rc::OK; }
};

// The -a job. Compresses file_name into out_name, or, when out_name is empty,
// into file_name cut at its first '.' followed by ".kel" (at most 66
// characters). An existing output is replaced. style is one of tree_style
// (0 means SAVED_SIZE). The header stores file_name exactly as given, so give
// the relative path under which expand_to_file should recreate the file; it
// may hold at most MAX_NAME_LEN characters (rc::BAD_ARGS otherwise). An
// original file that cannot be opened, of 4 GiB or more, or that out_name
// designates too, is refused with rc::IO_ERROR before the output is touched.
// Fills stored_name, original_size, compressed_size, ratio and output_name.
// The counting and the encoding run on the threads ctx allows; the form
// without a context runs on a context of its own for the call.
job_result compress_to_file(job_context& ctx, const std::string& file_name,
                            const std::string& out_name = {}, int style = tree_style::DEFAULT) noexcept;
job_result compress_to_file(const std::string& file_name, const std::string& out_name = {},
                            int style = tree_style::DEFAULT) noexcept;

// The -e job. Restores the file stored in the compressed file file_name under
// its stored name, relative to the current directory: a leading '/' and every
// "." and ".." component are dropped first, and a name that is empty after
// that is refused with rc::BAD_FORMAT. An existing file of that name is first
// renamed to its ".bak" name (the name cut at its first '.' followed by
// ".bak"), replacing an older backup; a name that is its own backup name is
// refused with rc::IO_ERROR. Directories in the name are not created.
// Fills output_name and backup_name. The decoding runs on the threads ctx
// allows; the form without a context runs on one of its own for the call.
job_result expand_to_file(job_context& ctx, const std::string& file_name) noexcept;
job_result expand_to_file(const std::string& file_name) noexcept;

// The -v job without the message. Reads only the header and the file's
// length; fills stored_name, original_size, compressed_size and ratio (an
// original size of 0 gives an infinite ratio). When only closing the file
// fails, code is rc::IO_ERROR and those fields are filled all the same.
job_result read_info(const std::string& file_name) noexcept;

// Compresses the len bytes at data into out (replacing its contents) as a
// complete compressed file, the same bytes compress_to_file writes for a file
// of that content named stored_name (1 to 66 characters). len must be below
// 4 GiB (rc::IO_ERROR otherwise). Returns a result code; out is cleared on
// failure.
int compress_buffer(const void* data, std::size_t len, const std::string& stored_name,
                    std::vector<unsigned char>& out, int style = tree_style::DEFAULT) noexcept;

// Expands the compressed file held in the len bytes at data into out
// (replacing its contents); when stored_name is given it receives the name
// held in the header, exactly as held (no file is written, so nothing is
// dropped from it). A few bytes can describe an original of up to 4 GiB, so
// input from elsewhere deserves a max_len: a header that announces more than
// max_len bytes is refused with rc::NO_MEMORY before anything is decoded;
// max_len is EXPAND_BUFFER_LIMIT (1 GiB) unless the caller passes another
// (up to UINT64_MAX for no limit). Returns a result code; out is cleared on
// failure.
inline constexpr uint64_t EXPAND_BUFFER_LIMIT = uint64_t{1} << 30;
int expand_buffer(const void* data, std::size_t len, std::vector<unsigned char>& out,
                  std::string* stored_name = nullptr,
                  uint64_t max_len = EXPAND_BUFFER_LIMIT) noexcept;

} // namespace kelb
