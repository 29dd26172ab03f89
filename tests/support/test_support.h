// Helpers shared by the tests: a temporary folder per test, running the
// built kelb as a user would, and whole-file reads and writes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

// Why a cap on the address space (setrlimit RLIMIT_AS) cannot make a test's
// allocations fail on this host; undefined where it can.
#if defined(_WIN32)
#define KELB_NO_ADDRESS_LIMIT "Windows has no address-space limit for a process to set"
#elif defined(KELB_EMULATOR)
#define KELB_NO_ADDRESS_LIMIT "the emulator does not pass an address-space limit on to the program"
#endif

// The POSIX type of a byte count or -1, which the Microsoft compiler lacks
// (MinGW-w64 has it).
#if defined(_MSC_VER)
using ssize_t = std::ptrdiff_t;
#endif

// Why the C library cannot make a stream of a test's own functions
// (fopencookie, which glibc and musl have); undefined where it can.
#if defined(_WIN32) || defined(__APPLE__)
#define KELB_NO_COOKIE_STREAMS "the C library has no custom streams (fopencookie)"
#endif

// Skips the rest of a test on Windows, for the reason given.
#if defined(_WIN32)
#define KELB_SKIP_ON_WINDOWS(why) GTEST_SKIP() << (why)
#else
#define KELB_SKIP_ON_WINDOWS(why) static_cast<void>(0)
#endif

namespace kelb::test {

// The device that takes every write and gives no byte.
#if defined(_WIN32)
inline constexpr const char* NULL_DEVICE = "NUL";
#else
inline constexpr const char* NULL_DEVICE = "/dev/null";
#endif

// The pattern of the standard assertion's message for the condition cond in
// file (both regular expressions), at line unless it is 0. Each C library
// words it its own way: glibc "file:line: function: Assertion `cond'
// failed.", the Microsoft runtime "Assertion failed: cond, file file, line
// line", Apple's "Assertion failed: (cond), function f, file file, line line.".
inline std::string assertion_pattern(const std::string& file, const std::string& cond, int line = 0)
{
    // Appended piece by piece: g++ 12 warns falsely (-Wrestrict) about a
    // string literal put in front of a temporary string.
    const std::string number = std::to_string(line);
    std::string p;
#if defined(_WIN32) || defined(__APPLE__)
    p.append("Assertion failed: .*").append(cond).append(".*, file ").append(file);
    if (line != 0)
        p.append(", line ").append(number);
#else
    p.append(file);
    if (line != 0)
        p.append(":").append(number).append(":");
    p.append(".*Assertion.*").append(cond);
#endif
    return p;
}

// The death-test style. "threadsafe" starts the test program afresh for
// each death test, which a program under an emulator cannot do without the
// emulator; "fast" forks it instead.
#ifdef KELB_EMULATOR
inline constexpr const char* DEATH_TEST_STYLE = "fast";
#else
inline constexpr const char* DEATH_TEST_STYLE = "threadsafe";
#endif

// A fresh, empty directory under the system temp dir; removed with all its
// contents when the object goes away.
struct temp_dir {
    temp_dir();
    ~temp_dir();
    temp_dir(const temp_dir&) = delete;
    temp_dir& operator=(const temp_dir&) = delete;

    const std::string& path() const { return path_; }
    // The full path of name inside the directory.
    std::string file(const std::string& name) const;

private:
    std::string path_;
};

// A fresh temporary directory that is the working directory while the
// object lives (the file jobs take names relative to it, as the command
// does); the earlier working directory comes back after.
struct temp_cwd {
    temp_cwd();
    ~temp_cwd();
    temp_cwd(const temp_cwd&) = delete;
    temp_cwd& operator=(const temp_cwd&) = delete;

    temp_dir dir;

private:
    std::string old_;
};

struct run_result {
    int status;      // exit status, or 128 + signal number
    std::string out; // stdout bytes
    std::string err; // stderr bytes
};

// Runs the built kelb with exactly these arguments (no shell, so blanks
// inside an argument survive), in working directory dir, stdin from
// /dev/null.
// The words that start the built kelb with args: under the build's
// emulator when the tests run under one (nothing is left to the kernel's
// binfmt_misc), then kelb itself.
std::vector<std::string> kelb_command(const std::vector<std::string>& args);

run_result run_kelb(const std::string& dir, const std::vector<std::string>& args);
// The same with the address space of the program limited to this many
// bytes, as `ulimit -v` does.
run_result run_kelb_limited(const std::string& dir, const std::vector<std::string>& args,
                            uint64_t address_space);

// Why kelb cannot be run on a pseudo-terminal here; undefined where it can.
#if defined(_WIN32)
#define KELB_NO_TERMINALS "pseudo-terminals are a POSIX facility"
#endif

// Runs the built kelb as run_kelb does, but with standard error on a
// pseudo-terminal of its own whose output is passed on unchanged (no "\r"
// added before "\n"), standard output on a pipe, or on the same terminal
// when both are asked for (out then stays empty). watch, when given, is
// called on the thread that reads the terminal, with all it received so far
// and the program's process id, each time more comes. False when no
// pseudo-terminal can be had.
struct terminal_options {
    bool stdout_too = false;
    void (*watch)(void* user, const std::string& received, int pid) = nullptr;
    void* user = nullptr;
};
bool run_kelb_on_terminal(const std::string& dir, const std::vector<std::string>& args, run_result& run,
                          const terminal_options& options = {});

// A pipe that a thread fills with data and then closes: its read end is a
// binary stream that cannot be read at an offset. The stream may be closed
// before everything was read; the writer then stops.
class fed_pipe {
public:
    explicit fed_pipe(const std::string& data);
    ~fed_pipe();
    fed_pipe(const fed_pipe&) = delete;
    fed_pipe& operator=(const fed_pipe&) = delete;

    FILE* stream() const { return stream_; }
    // Closes the stream and waits for the writer.
    void finish();

private:
    std::string data_;
    FILE* stream_ = nullptr;
    std::thread writer_;
};

// A read-write binary stream that goes away when closed: std::tmpfile(), or
// on Windows a file in the user's temporary folder (the C library's tmpfile
// makes its files in the root of the drive and runs out of names there).
FILE* temp_stream();

// The whole file as bytes; empty when it cannot be read.
std::string read_file(const std::string& path);
// Creates or replaces the file with exactly these bytes.
void write_file(const std::string& path, const std::string& bytes);
bool file_exists(const std::string& path);
// Sorted names of the entries of dir, without "." and "..".
std::vector<std::string> list_dir(const std::string& dir);

} // namespace kelb::test
