// One line on standard error showing how far a long file job has come, for
// a person watching a terminal. Standard output never sees it, nor does
// standard error when it is not a terminal.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

namespace kelb::cli {

class progress_line {
public:
    // name: the file the job works on, as the user gave it. The job
    // reports bytes read; scale is how often it reads each byte of the file
    // (2 when compressing: a counting pass, then the encoding pass), so
    // that the line speaks of the file's own bytes. Nothing is shown for a
    // job of fewer than min_total bytes read: it ends before a line helps.
    progress_line(const char* name, unsigned scale, uint64_t min_total);
    ~progress_line() { erase(); }
    progress_line(const progress_line&) = delete;
    progress_line& operator=(const progress_line&) = delete;

    // Whether a line may be shown at all: standard error is a terminal.
    bool wanted() const { return wanted_; }
    // The library's progress callback; user is a progress_line.
    static void report(void* user, unsigned long long done, unsigned long long total);
    // Clears the line, if one is shown, leaving the cursor at its start.
    void erase();

private:
    void show(uint64_t done, uint64_t total);

    std::string name_;
    unsigned scale_;
    uint64_t min_total_;
    bool wanted_;
    size_t shown_len_ = 0; // characters of the line on the terminal; 0: none
    bool shown_once_ = false;
    std::chrono::steady_clock::time_point start_;
    std::chrono::steady_clock::time_point last_;
};

// Makes SIGINT, SIGTERM and SIGHUP (Ctrl-C and the console's close on
// Windows) clear a line shown before they reach the handlers set before this
// call (kelb_install_interrupt_cleanup's), as a job that ends clears it.
void erase_progress_on_interrupt();

// The smallest input, in bytes read, for which the program shows progress:
// at the speeds of this program a job below it ends within about a second.
inline constexpr uint64_t PROGRESS_MIN_INPUT = uint64_t{256} << 20;

} // namespace kelb::cli
