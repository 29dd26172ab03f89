// Helpers shared by the tests: a temporary folder per test, running the
// built kelb as a user would, and whole-file reads and writes.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace kelb::test {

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
run_result run_kelb(const std::string& dir, const std::vector<std::string>& args);
// The same with the address space of the program limited to this many
// bytes, as `ulimit -v` does.
run_result run_kelb_limited(const std::string& dir, const std::vector<std::string>& args,
                            uint64_t address_space);

// The whole file as bytes; empty when it cannot be read.
std::string read_file(const std::string& path);
// Creates or replaces the file with exactly these bytes.
void write_file(const std::string& path, const std::string& bytes);
bool file_exists(const std::string& path);
// Sorted names of the entries of dir, without "." and "..".
std::vector<std::string> list_dir(const std::string& dir);

} // namespace kelb::test
