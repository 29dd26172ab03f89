// Placeholder until the module is written.
#include "cli.h"
#include "../result.h"
#include <cstdlib>

namespace kelb {
const char* const rc_messages[6] = {"no error", "invalid arguments", "invalid file-format", "memory allocation error", "file I/O error", "error encountered"};
const char* const info_formats[4] = {"%s successfully compressed into %s %0.1f%%", "%s successfully decompressed into %s", "a backup file is in %s", "%s compressed in %s %0.1f%%"};
int parse_args(int, char**, int& command, int& style, char*, char*) { command = 0; style = 0; return RC_BAD_ARGS; }
char* trim_copy(const char*) { return nullptr; }
char* make_file_name(const char*, const char*, int, int) { return nullptr; }
char* dup_string(const char*) { return nullptr; }
float compression_ratio(int64_t c, uint64_t o) { return static_cast<float>(static_cast<long double>(c) / static_cast<long double>(o) * 100.0); }
void fatal_error(const char*, int code) { std::exit(code); }
} // namespace kelb
