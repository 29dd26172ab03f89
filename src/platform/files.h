// File helpers of the program layer: measuring a stream, streams that close
// themselves and carry a large buffer, telling whether two names are one
// file, and the safe form of a stored name.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

namespace kelb {

// The length of an open stream, found by seeking to its end; the earlier
// position is restored. -1 when any of the seeks or the position read fails.
int64_t file_size(FILE* stream);

// The header keeps the original length as an unsigned 32-bit number, so
// this is the longest input that can be stored.
inline constexpr uint64_t MAX_INPUT_LEN = 0xFFFFFFFFull;
// Whether a length is more than that. The length comes in 64 bits wide, so
// that a size_t of 32 bits, which never is, is compared without a test that
// is always false there.
constexpr bool beyond_max_input(uint64_t len)
{
    return len > MAX_INPUT_LEN;
}

// The stdio buffer of the streams the commands open: the engines read and
// write in large blocks, and a small buffer would split each into many calls.
inline constexpr size_t STREAM_BUFFER_SIZE = size_t{1} << 20;
inline constexpr size_t STREAM_BUFFER_ALIGN = 4096;
// The buffer of an input. The engines take a file's bytes at their offsets,
// or in blocks that the C library reads past any buffer; the buffer serves
// the header and tree, and every seek refills it: the C library reads a whole
// buffer from a boundary of its size, which with a megabyte read a small
// compressed file three times over.
inline constexpr size_t INPUT_STREAM_BUFFER_SIZE = size_t{64} << 10;

// A stdio stream with a buffer of its own, closed when the object goes away
// (a failed command leaves its output as far as it was written, just as the
// end of the process would). close() reports what fclose gives.
class stream_file {
public:
    stream_file() = default;
    ~stream_file() { close(); }
    stream_file(const stream_file&) = delete;
    stream_file& operator=(const stream_file&) = delete;

    // fopen with mode; false when it fails. A buffer that cannot be had
    // leaves the stream with the library's default buffering.
    bool open(const char* name, const char* mode, size_t buffer_size = STREAM_BUFFER_SIZE);
    // Takes over an open stream (null: false) and gives it the buffer.
    bool attach(FILE* file, size_t buffer_size = STREAM_BUFFER_SIZE);
    FILE* get() const { return file_; }
    // 0 on success or when nothing is open, EOF when fclose fails.
    int close();

private:
    struct free_deleter {
        void operator()(char* p) const;
    };
    FILE* file_ = nullptr;
    std::unique_ptr<char, free_deleter> buffer_; // must outlive file_
};

// 1 when the open stream is a directory. Such a stream opens for reading on
// POSIX systems but holds no bytes, so it is not a file to the commands.
int stream_is_directory(FILE* stream);

// The existence probe of the commands: 1 when name opens for reading and
// closes again, 0 when it cannot be opened (a directory counts as not
// openable), -1 when it opens but closing it fails. A pipe or device is 1
// without being opened.
int probe_file(const char* name);

// 1 when the directory holds an entry of name that is not a directory (nor
// a link to one), whether or not it can be opened for reading: a write-only
// file or a link that points nowhere. 0 otherwise.
int entry_exists(const char* name);

// 1 when name exists and is the same file (device and inode) as the open
// stream, whatever the spelling of the two names; 0 otherwise.
int same_file(FILE* stream, const char* name);

// The form of a stored name under which extraction may write, by the rules
// of a host: a leading separator and every "." and ".." component dropped,
// so that the result always lies inside the current folder. Empty
// components collapse; a trailing separator is kept, so a name that
// designates a folder still cannot be written. With windows_rules, '\'
// separates components as '/' does, a drive ("C:") and a device or UNC
// prefix ("\\?\", "\\.\") are dropped, components of dots and blanks
// only are dropped (Windows would trim them to ".." or nothing), and a
// reserved device name (CON, PRN, AUX, NUL, COM1-9, LPT1-9, in any case,
// with or without an extension) or a ':' anywhere is refused; the result is
// joined with '/'. Elsewhere '\' is an ordinary character.
// RC_BAD_FORMAT (out empty) when the name is refused or nothing is left.
[[nodiscard]] int safe_stored_name(const char* stored_name, bool windows_rules, std::string& out);

// safe_stored_name by the rules of this host; empty when refused.
std::string safe_output_name(const char* stored_name);

} // namespace kelb
