// Argument parsing, the success messages and the small shared helpers of
// the program layer. The program reaches the library through <kelb/kelb.h>
// alone (the result codes' texts too: kelb_result_message); these helpers
// use nothing but the standard library.
#pragma once

#include <string>

#include <kelb/kelb.h>

namespace kelb::cli {

enum : int {
    CMD_ADD = 1,     // -a
    CMD_EXTRACT = 2, // -e
    CMD_VIEW = 3,    // -v
    CMD_HELP = 4,    // -?
};

inline constexpr const char* KELB_VERSION = "0.01b";

// The longest name an argument, a stored name or a derived name can have;
// name buffers hold MAX_FNAME_LEN + 1 bytes.
inline constexpr int MAX_FNAME_LEN = KELB_MAX_NAME_LEN;

// Success messages: 0 add, 1 extract, 2 backup, 3 list.
extern const char* const info_formats[4];

// file_name and out_name are buffers of MAX_FNAME_LEN + 1 bytes.
int parse_args(int argc, char** argv, int& command, int& style, char* file_name, char* out_name);

// A malloc'd copy of text without leading and trailing blanks (0x20 only), or
// null for a null or empty text or when memory runs out. Release with free().
char* trim_copy(const char* text);

// A name (given on the command line, stored in a compressed file or made
// from one) as it may reach a terminal: the control
// characters show as \xhh (lower-case hex): bytes 0x00-0x1F and 0x7F,
// bytes 0x80-0x9F that are not part of a valid UTF-8 character, and the
// UTF-8 characters U+0080-U+009F (each of their bytes). Everything else,
// valid UTF-8 included, is kept as it is.
std::string printable_name(const char* name);

// Whether standard error (standard output) is a terminal: the progress
// line and the reason line are for a person watching one.
bool stderr_is_terminal();
bool stdout_is_terminal();

// What a command has to tell a person beside its result: the file concerned
// and the reason, as the library's record of the job gives them (for a
// failure, or for a success with a remark); empty when there is nothing to
// say.
struct reason_note {
    std::string file;
    std::string reason;
};
// The note of a job that ended with code and left the record e.
reason_note note_of(int code, const kelb_error* e);

// When standard error is a terminal, and the note says something, writes
// "kelb: <file>: <reason>\n" there (or "kelb: <reason>\n" without a file),
// names escaped as printable_name escapes them. It follows whatever
// standard output shows: the result line of a failure; after a success,
// whose line ends without a newline, it starts on a line of its own when
// both streams go to the terminal. Standard output never changes.
void print_reason(int code, const reason_note& note);

// Once a job is finished, its messages may meet a reader that has gone (a
// pipe closed early): that loses the message, as any write to a closed pipe
// loses its bytes, but is no signal that ends the process and so not a
// failure of the finished job.
void messages_only_from_here();

// Writes "\nkelb - error: %s\n" to stderr and ends the process with code.
[[noreturn]] void fatal_error(const char* text, int code);

// What the program says when the library could not allocate a code tree
// node: the fatal error above with "insufficient memory." and status 5.
[[noreturn]] void fatal_node_memory();

} // namespace kelb::cli
