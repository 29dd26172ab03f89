// The progress line of the file commands.
#include "progress_line.h"

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstring>

#if defined(_WIN32)
#include <io.h>
#include <windows.h>
#else
#include <unistd.h>
#endif

#include "cli.h"

namespace kelb::cli {

namespace {

// What an interrupt needs to clear the line, kept where a signal handler
// may read it: how many characters the line on the terminal has, and a
// carriage return followed by enough blanks to write over any of them.
constexpr size_t MOST_ERASED = 240;
volatile std::sig_atomic_t shown_on_terminal = 0;
char blanks[1 + MOST_ERASED];

void erase_from_handler()
{
    const size_t n = static_cast<size_t>(shown_on_terminal);
    if (n == 0)
        return;
#if defined(_WIN32)
    _write(2, blanks, static_cast<unsigned>(1 + n));
    _write(2, "\r", 1);
#else
    // Nothing to do if the terminal takes no more: the process ends.
    if (write(STDERR_FILENO, blanks, 1 + n) < 0 || write(STDERR_FILENO, "\r", 1) < 0)
        return;
#endif
}

#if defined(_WIN32)

// Console handlers run last registered first, on a thread of their own:
// this one clears the line and passes the event on to the library's.
BOOL WINAPI erase_on_console_event(DWORD event)
{
    if (event == CTRL_C_EVENT || event == CTRL_BREAK_EVENT || event == CTRL_CLOSE_EVENT)
        erase_from_handler();
    return FALSE;
}

#else

constexpr int INTERRUPTS[] = {SIGINT, SIGTERM, SIGHUP};
struct sigaction before[3];

void erase_then_pass_on(int sig, siginfo_t* info, void* context)
{
    erase_from_handler();
    for (size_t i = 0; i < 3; ++i) {
        if (INTERRUPTS[i] != sig)
            continue;
        const struct sigaction& old = before[i];
        if ((old.sa_flags & SA_SIGINFO) != 0) {
            old.sa_sigaction(sig, info, context);
        } else if (old.sa_handler != SIG_DFL && old.sa_handler != SIG_IGN) {
            old.sa_handler(sig);
        } else {
            // No handler before: the signal's own default ends the process.
            signal(sig, SIG_DFL);
            raise(sig);
        }
    }
}

#endif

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
      wanted_(stderr_is_terminal()), start_(std::chrono::steady_clock::now())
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
    const double speed = seconds > 0 ? static_cast<double>(file_done) / seconds / (1 << 20) : 0.0;
    char text[64];
    const int n = std::snprintf(text, sizeof text, " %3d%% %llu/%llu MiB %.0f MiB/s",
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
    shown_len_ = std::max(shown_len_, len);
    // Before the line is written: an interrupt while it is must erase it.
    shown_on_terminal = static_cast<std::sig_atomic_t>(std::min(shown_len_, MOST_ERASED));
    std::fputc('\r', stderr);
    std::fputs(line.c_str(), stderr);
    std::fflush(stderr);
}

void progress_line::erase()
{
    if (shown_len_ == 0)
        return;
    shown_on_terminal = 0;
    std::fputc('\r', stderr);
    for (size_t i = 0; i < shown_len_; ++i)
        std::fputc(' ', stderr);
    std::fputc('\r', stderr);
    std::fflush(stderr);
    shown_len_ = 0;
}

void erase_progress_on_interrupt()
{
    blanks[0] = '\r';
    std::memset(blanks + 1, ' ', MOST_ERASED);
#if defined(_WIN32)
    SetConsoleCtrlHandler(&erase_on_console_event, TRUE);
#else
    for (size_t i = 0; i < 3; ++i) {
        const int sig = INTERRUPTS[i];
        if (sigaction(sig, nullptr, &before[i]) != 0)
            continue;
        // A signal ignored (nohup) stays ignored.
        if ((before[i].sa_flags & SA_SIGINFO) == 0 && before[i].sa_handler == SIG_IGN)
            continue;
        struct sigaction sa;
        std::memset(&sa, 0, sizeof sa);
        sa.sa_sigaction = erase_then_pass_on;
        sa.sa_flags = SA_SIGINFO;
        sa.sa_mask = before[i].sa_mask;
        sigaction(sig, &sa, nullptr);
    }
#endif
}

} // namespace kelb::cli
