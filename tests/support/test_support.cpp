// Helpers shared by the tests: temporary folders, running the built kelb,
// whole-file reads and writes.
#include "test_support.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <algorithm>

#if defined(_WIN32)
#include <fcntl.h>
#include <io.h>
#include <random>
#include <thread>
#include <windows.h>
#else
#include <csignal>
#include <fcntl.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <termios.h>
#include <thread>
#include <unistd.h>
#endif

namespace kelb::test {

namespace fs = std::filesystem;

#if defined(_WIN32)

// Draws random names until one names a folder that did not exist before, and throws after 100
// misses.
temp_dir::temp_dir()
{
    std::random_device seed;
    // The process id fills the upper 32 bits and the random seed the lower 32, so two test
    // programs that draw the same seed still try different names.
    std::mt19937_64 pick(seed() ^ (static_cast<uint64_t>(GetCurrentProcessId()) << 32));
    for (int attempt = 0; attempt < 100; ++attempt) {
        char name[32];
        std::snprintf(name, sizeof name, "kelb_test_%016llx", static_cast<unsigned long long>(pick()));
        // Forward slashes throughout, so that names joined with "/" by the
        // tests look alike.
        std::string candidate = (fs::temp_directory_path() / name).generic_string();
        std::error_code ec;
        // For a folder that already exists this returns false, so only a folder made by this very
        // call is adopted. That matters because the destructor deletes everything under path_.
        if (fs::create_directory(candidate, ec)) {
            path_ = candidate;
            return;
        }
    }
    throw std::runtime_error("cannot make a temporary directory");
}

#else

temp_dir::temp_dir()
{
    std::string pattern = (fs::temp_directory_path() / "kelb_test_XXXXXX").string();
    // mkdtemp writes the chosen name over the six X characters, so it needs a writable copy that
    // ends in a zero byte.
    std::vector<char> buf(pattern.begin(), pattern.end());
    buf.push_back('\0');
    if (mkdtemp(buf.data()) == nullptr)
        throw std::runtime_error(std::string("mkdtemp: ") + std::strerror(errno));
    path_ = buf.data();
}

#endif

temp_dir::~temp_dir()
{
    // With an error code, remove_all reports a failure instead of throwing, which a destructor
    // must not do; a folder that cannot be removed is simply left.
    std::error_code ec;
    fs::remove_all(path_, ec);
}

// The old folder is recorded before the body changes it. The working folder belongs to the whole
// process, so it moves for every thread, and nested objects must end in reverse order.
temp_cwd::temp_cwd() : old_(fs::current_path().string())
{
    fs::current_path(dir.path());
}

temp_cwd::~temp_cwd()
{
    std::error_code ec;
    fs::current_path(old_, ec);
}

std::string temp_dir::file(const std::string& name) const
{
    return path_ + "/" + name;
}

std::vector<std::string> kelb_command(const std::vector<std::string>& args)
{
    std::vector<std::string> words;
#ifdef KELB_EMULATOR
    // The macro stands inside braces, so it may hold several string literals separated by commas;
    // each becomes a word of its own ahead of the program, and the first is then what execv
    // starts.
    for (const char* word : {KELB_EMULATOR})
        words.emplace_back(word);
#endif
    words.emplace_back(KELB_EXE);
    words.insert(words.end(), args.begin(), args.end());
    return words;
}

#if defined(_WIN32)

namespace {

// One argument as the Microsoft runtime's parser splits a command line:
// quoted when it is empty or holds blanks or quotes, a quote escaped with a
// backslash, and the backslashes before a quote or the closing quote doubled.
std::string quote_argument(const std::string& arg)
{
    // The empty argument must not take this shortcut: unquoted, it would vanish from the command
    // line.
    if (!arg.empty() && arg.find_first_of(" \t\n\v\"") == std::string::npos)
        return arg;
    std::string q = "\"";
    size_t backslashes = 0;
    for (char c : arg) {
        // Backslashes are only counted here, because how many to write depends on the character
        // that follows the run.
        if (c == '\\') {
            ++backslashes;
            continue;
        }
        // A run of n backslashes before a quote becomes 2n + 1: with one backslash, three are
        // written and then the quote, which reads back as one backslash and a literal quote.
        // Before any other character the run is written unchanged.
        if (c == '"')
            q.append(2 * backslashes + 1, '\\');
        else
            q.append(backslashes, '\\');
        backslashes = 0;
        q += c;
    }
    // A run at the end stands before the closing quote, so it is doubled: for an argument that
    // ends in one backslash two are written, and the closing quote still closes.
    q.append(2 * backslashes, '\\');
    q += '"';
    return q;
}

// Ends when ReadFile fails, as it does once the last write end of the pipe is closed and the pipe
// is empty.
void read_all(HANDLE h, std::string& sink)
{
    char buf[65536];
    DWORD got = 0;
    while (ReadFile(h, buf, sizeof buf, &got, nullptr) && got > 0)
        sink.append(buf, got);
}

} // namespace

run_result run_kelb_limited(const std::string& dir, const std::vector<std::string>& args, uint64_t)
{
    // No address-space limit to set: the tests that need one skip here.
    return run_kelb(dir, args);
}

// The false result tells the caller that nothing was run; run is still reset, so no earlier result
// remains in it.
bool run_kelb_on_terminal(const std::string&, const std::vector<std::string>&, run_result& run,
                          const terminal_options&)
{
    run = run_result{-1, {}, {}};
    return false;
}

run_result run_kelb(const std::string& dir, const std::vector<std::string>& args)
{
    SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    HANDLE out_read, out_write, err_read, err_write;
    if (!CreatePipe(&out_read, &out_write, &inherit, 0) || !CreatePipe(&err_read, &err_write, &inherit, 0))
        throw std::runtime_error("CreatePipe failed");
    // Both ends were created inheritable. The read ends stay with the parent alone, so that the
    // child does not hold its own output pipes open for reading.
    SetHandleInformation(out_read, HANDLE_FLAG_INHERIT, 0);
    SetHandleInformation(err_read, HANDLE_FLAG_INHERIT, 0);
    HANDLE null_in = CreateFileA("NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit,
                                 OPEN_EXISTING, 0, nullptr);

    std::string command = quote_argument(KELB_EXE);
    for (const auto& a : args)
        command += " " + quote_argument(a);
    // CreateProcessA takes a pointer to non-const characters, hence a writable copy with its own
    // final zero.
    std::vector<char> line(command.begin(), command.end());
    line.push_back('\0');

    STARTUPINFOA start{};
    start.cb = sizeof start;
    start.dwFlags = STARTF_USESTDHANDLES;
    start.hStdInput = null_in;
    start.hStdOutput = out_write;
    start.hStdError = err_write;
    PROCESS_INFORMATION child{};
    // The child gets dir as its working folder directly, so the folder of the test program never
    // changes.
    const BOOL started = CreateProcessA(nullptr, line.data(), nullptr, nullptr, TRUE, 0, nullptr,
                                        dir.c_str(), &start, &child);
    // The parent's copies of the write ends must go before reading starts; while one is open, the
    // pipe still has a writer and read_all would wait forever.
    CloseHandle(out_write);
    CloseHandle(err_write);
    if (null_in != INVALID_HANDLE_VALUE)
        CloseHandle(null_in);
    run_result result{-1, {}, {}};
    if (started) {
        // Both pipes are read at once, so that a child writing much to one
        // never blocks on the other.
        std::thread err_reader([&] { read_all(err_read, result.err); });
        read_all(out_read, result.out);
        err_reader.join();
        // Waiting comes after both pipes have been read to their end, since a child blocked on a
        // full pipe would never exit.
        WaitForSingleObject(child.hProcess, INFINITE);
        DWORD code = 0;
        if (GetExitCodeProcess(child.hProcess, &code))
            result.status = static_cast<int>(code);
        CloseHandle(child.hThread);
        CloseHandle(child.hProcess);
    }
    CloseHandle(out_read);
    CloseHandle(err_read);
    // Thrown only here, after the pipe handles have been closed on the shared path above.
    if (!started)
        throw std::runtime_error("CreateProcess failed");
    return result;
}

#else

namespace {

// Reads both pipes until both are closed, so that a child writing much to
// one stream never blocks on the other.
void drain(int out_fd, int err_fd, std::string& out, std::string& err)
{
    // Takes over both descriptors: each is closed here when its stream ends.
    pollfd fds[2] = {{out_fd, POLLIN, 0}, {err_fd, POLLIN, 0}};
    std::string* sinks[2] = {&out, &err};
    int open_count = 2;
    char buf[65536];
    while (open_count > 0) {
        if (poll(fds, 2, -1) < 0) {
            if (errno == EINTR)
                continue;
            break;
        }
        for (int i = 0; i < 2; ++i) {
            // poll skips an entry with a negative descriptor and sets its revents to 0, so a
            // closed stream can keep its place in the array.
            if (fds[i].fd < 0 || fds[i].revents == 0)
                continue;
            // Any event leads to a read, a hang-up too: bytes still in the pipe come first, and
            // only a later read of 0 marks the end.
            ssize_t got = read(fds[i].fd, buf, sizeof buf);
            if (got > 0) {
                sinks[i]->append(buf, static_cast<size_t>(got));
            } else if (got == 0 || errno != EINTR) {
                close(fds[i].fd);
                fds[i].fd = -1;
                --open_count;
            }
        }
    }
}

} // namespace

namespace {

// Runs the command in dir and collects both streams; an address_space of 0 means no limit. A child
// that cannot be set up or started ends with status 127, while a failed pipe, fork or waitpid
// throws.
run_result run_kelb_in(const std::string& dir, const std::vector<std::string>& args,
                       uint64_t address_space)
{
    int out_pipe[2];
    int err_pipe[2];
    if (pipe(out_pipe) != 0 || pipe(err_pipe) != 0)
        throw std::runtime_error("pipe failed");

    // The argument list is built before the fork, as allocating memory in the child would not be
    // async-signal-safe. argv points into these strings, so they must stay unchanged until execv.
    std::vector<std::string> argv_strings = kelb_command(args);
    std::vector<char*> argv;
    for (auto& s : argv_strings)
        argv.push_back(s.data());
    argv.push_back(nullptr);

    pid_t pid = fork();
    if (pid < 0)
        throw std::runtime_error("fork failed");
    if (pid == 0) {
        // Only async-signal-safe calls between fork and exec.
        int null_fd = open("/dev/null", O_RDONLY);
        if (null_fd < 0 || dup2(null_fd, 0) < 0 || dup2(out_pipe[1], 1) < 0 ||
            dup2(err_pipe[1], 2) < 0 || chdir(dir.c_str()) != 0)
            _exit(127);
        close(out_pipe[0]);
        close(err_pipe[0]);
        close(out_pipe[1]);
        close(err_pipe[1]);
        close(null_fd);
        if (address_space != 0) {
            // Soft and hard limit are set alike, and both survive execv, so they bind the program
            // that is started.
            struct rlimit limit{address_space, address_space};
            if (setrlimit(RLIMIT_AS, &limit) != 0)
                _exit(127);
        }
        // chdir has already happened and execv searches no PATH, so a relative program path would
        // be resolved against dir.
        execv(argv[0], argv.data());
        // Reached only when execv fails. _exit leaves out the exit handlers and the stdio buffers
        // copied from the parent, whose contents would otherwise be written twice.
        _exit(127);
    }
    close(out_pipe[1]);
    close(err_pipe[1]);

    run_result result{-1, {}, {}};
    drain(out_pipe[0], err_pipe[0], result.out, result.err);

    int wstatus = 0;
    while (waitpid(pid, &wstatus, 0) < 0) {
        if (errno != EINTR)
            throw std::runtime_error("waitpid failed");
    }
    // A normal exit gives its own code and a signal 128 plus its number, as shells do: SIGKILL,
    // signal 9, gives 137.
    if (WIFEXITED(wstatus))
        result.status = WEXITSTATUS(wstatus);
    else if (WIFSIGNALED(wstatus))
        result.status = 128 + WTERMSIG(wstatus);
    return result;
}

} // namespace

run_result run_kelb(const std::string& dir, const std::vector<std::string>& args)
{
    return run_kelb_in(dir, args, 0);
}

namespace {

// Reads fd until its end (or EIO, once the terminal's last user has gone),
// telling watch of what came.
void drain_terminal(int fd, std::string& into, const terminal_options& options, pid_t pid)
{
    char buf[4096];
    for (;;) {
        const ssize_t n = read(fd, buf, sizeof buf);
        if (n > 0) {
            into.append(buf, static_cast<size_t>(n));
            // The callback receives all the text so far, not just the new piece, and runs on the
            // thread that reads the terminal.
            if (options.watch != nullptr)
                options.watch(options.user, into, static_cast<int>(pid));
        } else if (n < 0 && errno == EINTR) {
            continue;
        } else {
            return;
        }
    }
}

} // namespace

// Standard error goes to a pseudo-terminal and ends up in run.err; standard output goes to a pipe,
// or to the terminal as well with stdout_too, and run.out then stays empty. Returns false when no
// terminal or pipe can be had.
bool run_kelb_on_terminal(const std::string& dir, const std::vector<std::string>& args, run_result& run,
                          const terminal_options& options)
{
    run = run_result{-1, {}, {}};
    const int master = posix_openpt(O_RDWR | O_NOCTTY);
    if (master < 0)
        return false;
    if (grantpt(master) != 0 || unlockpt(master) != 0 || ptsname(master) == nullptr) {
        close(master);
        return false;
    }
    // ptsname returns a buffer that a later call may overwrite, so the name is copied at once.
    const std::string slave_name = ptsname(master);
    int out_pipe[2];
    if (pipe(out_pipe) != 0) {
        close(master);
        return false;
    }
    std::vector<std::string> strings = kelb_command(args);
    std::vector<char*> argv;
    for (auto& str : strings)
        argv.push_back(str.data());
    argv.push_back(nullptr);

    const pid_t pid = fork();
    if (pid < 0)
        throw std::runtime_error("fork failed");
    if (pid == 0) {
        const int slave = open(slave_name.c_str(), O_RDWR | O_NOCTTY);
        const int null_fd = open("/dev/null", O_RDONLY);
        struct termios mode;
        if (slave < 0 || null_fd < 0 || tcgetattr(slave, &mode) != 0)
            _exit(127);
        // Without output processing the terminal passes a newline on as it is instead of adding a
        // carriage return, so the test sees the bytes the program wrote.
        mode.c_oflag &= ~static_cast<tcflag_t>(OPOST);
        if (tcsetattr(slave, TCSANOW, &mode) != 0 || dup2(null_fd, 0) < 0 ||
            dup2(options.stdout_too ? slave : out_pipe[1], 1) < 0 || dup2(slave, 2) < 0 ||
            chdir(dir.c_str()) != 0)
            _exit(127);
        close(master);
        close(out_pipe[0]);
        close(out_pipe[1]);
        close(slave);
        close(null_fd);
        execv(argv[0], argv.data());
        _exit(127);
    }
    close(out_pipe[1]);
    // The terminal is read while the program runs: its buffer is small, and
    // a writer blocked on it would never end.
    std::thread terminal([&] { drain_terminal(master, run.err, options, pid); });
    char buf[4096];
    for (;;) {
        const ssize_t n = read(out_pipe[0], buf, sizeof buf);
        if (n > 0)
            run.out.append(buf, static_cast<size_t>(n));
        else if (n < 0 && errno == EINTR)
            continue;
        else
            break;
    }
    close(out_pipe[0]);
    int wstatus = 0;
    while (waitpid(pid, &wstatus, 0) < 0 && errno == EINTR) {
    }
    // The reader ends once the child's side of the terminal is closed. It must be joined before
    // master is closed under it and before the caller looks at run.err, which it fills.
    terminal.join();
    close(master);
    run.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : 128 + WTERMSIG(wstatus);
    return true;
}

run_result run_kelb_limited(const std::string& dir, const std::vector<std::string>& args,
                            uint64_t address_space)
{
    return run_kelb_in(dir, args, address_space);
}

#endif

// Gives the test a stream on the read end of a pipe while a thread writes the data, so that data
// larger than the pipe's buffer does not block the constructor.
fed_pipe::fed_pipe(const std::string& data) : data_(data)
{
    int fds[2];
#if defined(_WIN32)
    if (_pipe(fds, 1 << 16, _O_BINARY) != 0)
        throw std::runtime_error("pipe failed");
    stream_ = _fdopen(fds[0], "rb");
    auto put = [](int fd, const char* p, size_t n) { return static_cast<long long>(_write(fd, p, static_cast<unsigned>(n))); };
    auto shut = [](int fd) { _close(fd); };
#else
    // A write to a pipe whose reader has gone fails instead of ending the
    // test program.
    std::signal(SIGPIPE, SIG_IGN);
    if (pipe(fds) != 0)
        throw std::runtime_error("pipe failed");
    stream_ = fdopen(fds[0], "rb");
    auto put = [](int fd, const char* p, size_t n) { return static_cast<long long>(write(fd, p, n)); };
    auto shut = [](int fd) { close(fd); };
#endif
    if (stream_ == nullptr)
        throw std::runtime_error("fdopen failed");
    // The write end is captured by value because fds ends with the constructor; data_ is reached
    // through this, so the object must stay in place while the thread runs.
    writer_ = std::thread([this, fd = fds[1], put, shut] {
        for (size_t at = 0; at < data_.size();) {
            // Writes at most 65536 bytes at a time and advances by what was taken: 150000 bytes
            // need at least three writes, the last of 18928 if the others are taken whole.
            const long long w = put(fd, data_.data() + at, std::min<size_t>(data_.size() - at, 1 << 16));
            if (w <= 0)
                break;
            at += static_cast<size_t>(w);
        }
        // Closing the write end is what gives the reader its end of file.
        shut(fd);
    });
}

fed_pipe::~fed_pipe()
{
    finish();
}

void fed_pipe::finish()
{
    // The read end is closed before the join: a writer blocked on a full pipe then fails and
    // leaves its loop, where joining first could wait forever. The null and joinable checks let
    // the destructor call this again after a test has.
    if (stream_ != nullptr) {
        std::fclose(stream_);
        stream_ = nullptr;
    }
    if (writer_.joinable())
        writer_.join();
}

FILE* temp_stream()
{
#if defined(_WIN32)
    // Some tests hold many streams open at once: more than the 512 that the
    // C library allows by default.
    static const int most_streams = _setmaxstdio(2048);
    static_cast<void>(most_streams);
    // tmpfile() would create its file in the root of the drive, where a
    // user may not write; this one lives in the user's temporary folder and
    // is deleted when closed.
    wchar_t dir[MAX_PATH + 1];
    wchar_t name[MAX_PATH + 1];
    const DWORD n = GetTempPathW(MAX_PATH + 1, dir);
    // A result above MAX_PATH is the size that would have been needed, not a path. With 0 as its
    // number, GetTempFileNameW creates the file itself, which is why the open below does not ask
    // for creation.
    if (n == 0 || n > MAX_PATH || GetTempFileNameW(dir, L"kel", 0, name) == 0)
        return nullptr;
    const int fd = _wopen(name, _O_RDWR | _O_BINARY | _O_TEMPORARY | _O_SHORT_LIVED | _O_NOINHERIT);
    if (fd < 0) {
        DeleteFileW(name);
        return nullptr;
    }
    FILE* stream = _fdopen(fd, "w+b");
    // Closing the descriptor also deletes the file, because it was opened with _O_TEMPORARY.
    if (stream == nullptr)
        _close(fd);
    return stream;
#else
    return std::tmpfile();
#endif
}

// A file that cannot be opened gives an empty string, just like an empty file; file_exists tells
// the two apart when it is missing.
std::string read_file(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void write_file(const std::string& path, const std::string& bytes)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    // One check covers the open too: a stream that failed to open stays failed through the write.
    if (!out)
        throw std::runtime_error("cannot write " + path);
}

bool file_exists(const std::string& path)
{
    std::error_code ec;
    // symlink_status looks at the link itself, so a link whose target is missing still counts as
    // existing.
    return fs::exists(fs::symlink_status(path, ec));
}

std::vector<std::string> list_dir(const std::string& dir)
{
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir))
        names.push_back(entry.path().filename().string());
    // A directory is listed in no set order; sorting lets tests compare the result with a fixed
    // list, as flip_sweep does.
    std::sort(names.begin(), names.end());
    return names;
}

} // namespace kelb::test
