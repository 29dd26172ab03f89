// The progress line of the file commands.
#include "progress_line.h"

#include <algorithm>
#include <cstdio>

#if defined(_WIN32)
#include <io.h>
#define KELB_STDERR_IS_TERMINAL() (_isatty(_fileno(stderr)) != 0)
#else
#include <unistd.h>
#define KELB_STDERR_IS_TERMINAL() (isatty(STDERR_FILENO) == 1)
#endif

#include "cli.h"

namespace kelb::cli {

namespace {

// Ten lines a second are as many as anyone reads; more only cost writes.
constexpr auto MIN_INTERVAL = std::chrono::milliseconds(100);

// A line wider than the terminal wraps, and '\r' goes back to its last row
// only: a long name is shown by its end, which tells files apart best.
constexpr size_t NAME_SHOWN = 40;

std::string shown_name(std::string name)
{
    if (name.size() <= NAME_SHOWN)
        return name;
    size_t from = name.size() - (NAME_SHOWN - 3);
    // Not inside a UTF-8 character.
    while (from < name.size() && (static_cast<unsigned char>(name[from]) & 0xC0) == 0x80)
        ++from;
    return "..." + name.substr(from);
}

} // namespace

progress_line::progress_line(const char* name, unsigned scale, uint64_t min_total)
    : name_(shown_name(printable_name(name))), scale_(scale != 0 ? scale : 1), min_total_(min_total),
      wanted_(KELB_STDERR_IS_TERMINAL()), start_(std::chrono::steady_clock::now())
{
}

void progress_line::report(void* user, unsigned long long done, unsigned long long total)
{
    auto* self = static_cast<progress_line*>(user);
    // The last report comes as the job ends; the line then goes, not grows.
    if (!self->wanted_ || total < self->min_total_ || done >= total)
        return;
    const auto now = std::chrono::steady_clock::now();
    if (self->shown_once_ && now - self->last_ < MIN_INTERVAL)
        return;
    self->last_ = now;
    self->shown_once_ = true;
    self->show(done, total);
}

void progress_line::show(uint64_t done, uint64_t total)
{
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count();
    const uint64_t file_done = done / scale_;
    const uint64_t file_total = total / scale_;
    const double speed = seconds > 0 ? static_cast<double>(file_done) / seconds / 1e6 : 0.0;
    char text[64];
    const int n = std::snprintf(text, sizeof text, " %3d%% %llu/%llu MiB %.0f MB/s",
                                static_cast<int>(done * 100 / total),
                                static_cast<unsigned long long>(file_done >> 20),
                                static_cast<unsigned long long>(file_total >> 20), speed);
    if (n < 0)
        return;
    std::string line = name_ + text;
    // A shorter line than the one before must not leave its tail behind.
    const size_t len = line.size();
    if (len < shown_len_)
        line.append(shown_len_ - len, ' ');
    std::fputc('\r', stderr);
    std::fputs(line.c_str(), stderr);
    std::fflush(stderr);
    shown_len_ = std::max(shown_len_, len);
}

void progress_line::erase()
{
    if (shown_len_ == 0)
        return;
    std::fputc('\r', stderr);
    for (size_t i = 0; i < shown_len_; ++i)
        std::fputc(' ', stderr);
    std::fputc('\r', stderr);
    std::fflush(stderr);
    shown_len_ = 0;
}

} // namespace kelb::cli
