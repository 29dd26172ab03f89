// Argument parsing, the message tables and the small shared helpers of the
// program layer.
#pragma once

#include <cstdint>

namespace kelb {

enum : int {
    CMD_ADD = 1,     // -a
    CMD_EXTRACT = 2, // -e
    CMD_VIEW = 3,    // -v
    CMD_HELP = 4,    // -?
};

inline constexpr const char* KELB_VERSION = "0.01b";

// Indexed by result code.
extern const char* const rc_messages[6];
// Success messages: 0 add, 1 extract, 2 backup, 3 list.
extern const char* const info_formats[4];

// file_name and out_name are buffers of MAX_FNAME_LEN + 1 bytes.
int parse_args(int argc, char** argv, int& command, int& style, char* file_name, char* out_name);

// A malloc'd copy of text without leading and trailing blanks (0x20 only), or
// null for a null or empty text or when memory runs out. Release with free().
char* trim_copy(const char* text);

// base (cut at its first '.' when strip is set) followed by ext, cut to at
// most max characters. Null when memory runs out or the result is empty.
// Release with free().
char* make_file_name(const char* base, const char* ext, int strip, int max);

// A malloc'd copy of a non-empty string; null for an empty one or when memory
// runs out.
char* dup_string(const char* text);

// The compressed length as a percentage of the original: the quotient taken
// in extended precision, times 100, held in single precision as printed.
// An original length of 0 gives infinity.
float compression_ratio(int64_t compressed_len, uint64_t original_len);

// Writes "\nkelb - error: %s\n" to stderr and ends the process with code.
[[noreturn]] void fatal_error(const char* text, int code);

} // namespace kelb
