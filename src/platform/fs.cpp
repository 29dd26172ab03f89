// POSIX implementation of the file jobs' host operations. Everything here
// that the signal handler touches is a fixed-size record read with
// async-signal-safe calls only (fstatat, unlinkat, renameat, _exit).
#include "platform/fs.h"

#ifndef _WIN32

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include "result.h"

namespace kelb {

// Files of 2 GiB and more: 32-bit hosts need 64-bit file offsets too, which
// the build asks for with _FILE_OFFSET_BITS=64.
static_assert(sizeof(off_t) == 8, "off_t must be 64 bits wide: build with -D_FILE_OFFSET_BITS=64");

namespace {

// One unfinished output as the signal handler sees it. state is written
// last when a record is filled, so the handler never reads a half-written
// name.
enum : int {
    SLOT_FREE = 0,
    SLOT_FILLING = 1,  // claimed, names being written
    SLOT_WRITING = 2,  // the temporary file exists
    SLOT_PLACING = 3,  // the existing entry may already bear the backup name
};
constexpr size_t SLOT_NAME = 256;
constexpr int SLOT_COUNT = 8;

struct pending_output {
    std::atomic<int> state{SLOT_FREE};
    int folder = -1;
    char temp[SLOT_NAME] = {};
    char leaf[SLOT_NAME] = {};
    char backup[SLOT_NAME] = {};
};
static_assert(std::atomic<int>::is_always_lock_free, "the handler needs a lock-free flag");

pending_output pending[SLOT_COUNT];

bool copy_name(char (&dst)[SLOT_NAME], const std::string& src)
{
    if (src.size() >= SLOT_NAME)
        return false;
    std::memcpy(dst, src.c_str(), src.size() + 1);
    return true;
}

// -1 when every record is taken or a name does not fit: that output then
// simply goes without cleanup on a signal.
int register_output(int folder, const std::string& temp, const std::string& leaf)
{
    for (int i = 0; i < SLOT_COUNT; ++i) {
        int expected = SLOT_FREE;
        if (!pending[i].state.compare_exchange_strong(expected, SLOT_FILLING))
            continue;
        pending[i].folder = folder;
        pending[i].backup[0] = '\0';
        if (!copy_name(pending[i].temp, temp) || !copy_name(pending[i].leaf, leaf)) {
            pending[i].state.store(SLOT_FREE);
            return -1;
        }
        pending[i].state.store(SLOT_WRITING);
        return i;
    }
    return -1;
}

void release_output(int slot)
{
    if (slot >= 0)
        pending[slot].state.store(SLOT_FREE);
}

bool entry_of(int folder, const char* name, struct stat& st, bool follow)
{
    return fstatat(folder, name, &st, follow ? 0 : AT_SYMLINK_NOFOLLOW) == 0;
}

unsigned read_umask()
{
    // umask can only be read by setting it; the old value goes straight
    // back. Done once, before any output of this process is created.
    mode_t old = umask(022);
    umask(old);
    return static_cast<unsigned>(old);
}

unsigned process_umask()
{
    static const unsigned mask = read_umask();
    return mask;
}

int open_folder(const std::string& folder, folder_walk walk)
{
    if (walk == folder_walk::follow_links) {
        const char* path = folder.empty() ? "." : folder.c_str();
        return ::open(path, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    }
    // One component at a time: a link anywhere in the stored name's folders
    // would lead outside the current folder.
    int fd = ::open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    size_t pos = 0;
    while (fd >= 0 && pos < folder.size()) {
        size_t slash = folder.find('/', pos);
        if (slash == std::string::npos)
            slash = folder.size();
        std::string part = folder.substr(pos, slash - pos);
        pos = slash + 1;
        if (part.empty())
            continue;
        int next = ::openat(fd, part.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        ::close(fd);
        fd = next;
    }
    return fd;
}

std::string temp_name_for(unsigned attempt)
{
    static std::atomic<unsigned> counter{0};
    unsigned n = counter.fetch_add(1);
    char text[64];
    std::snprintf(text, sizeof text, ".kelb-%ld-%u-%u.tmp", static_cast<long>(getpid()), n, attempt);
    return text;
}

} // namespace

int open_input(const char* name, stream_file& in, input_facts& facts)
{
    if (name == nullptr || *name == '\0')
        return RC_IO_ERROR;
    // Non-blocking, so that a pipe without a writer is refused instead of
    // waited for; the flag is cleared again for a file.
    int fd = ::open(name, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0)
        return RC_IO_ERROR;
    struct stat st;
    if (fstat(fd, &st) != 0 || !(S_ISREG(st.st_mode) || S_ISBLK(st.st_mode))) {
        ::close(fd);
        return RC_IO_ERROR;
    }
    if (S_ISREG(st.st_mode)) {
        // A file that still gives data behind its measured end is no file
        // of that length (/proc): its archive would say it is empty.
        unsigned char probe;
        if (pread(fd, &probe, 1, st.st_size) > 0) {
            ::close(fd);
            return RC_IO_ERROR;
        }
    }
    int flags = fcntl(fd, F_GETFL);
    if (flags == -1 || fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) == -1) {
        ::close(fd);
        return RC_IO_ERROR;
    }
    FILE* f = fdopen(fd, "rb");
    if (f == nullptr) {
        ::close(fd);
        return RC_IO_ERROR;
    }
    in.attach(f, INPUT_STREAM_BUFFER_SIZE);
    facts.mode = static_cast<unsigned>(st.st_mode) & 07777u;
    return RC_OK;
}

int is_standard_output(const char* name)
{
    struct stat out;
    struct stat target;
    if (name == nullptr || fstat(STDOUT_FILENO, &out) != 0 || stat(name, &target) != 0)
        return 0;
    if (out.st_dev != target.st_dev || out.st_ino != target.st_ino)
        return 0;
    // The null device swallows messages and output alike: nothing is lost.
    struct stat null_device;
    if (S_ISCHR(target.st_mode) && stat("/dev/null", &null_device) == 0 &&
        null_device.st_rdev == target.st_rdev)
        return 0;
    return 1;
}

output_file::~output_file()
{
    abandon();
    if (folder_ >= 0)
        ::close(folder_);
}

void output_file::abandon()
{
    if (committed_)
        return;
    out_.close();
    if (!temp_.empty() && folder_ >= 0)
        unlinkat(folder_, temp_.c_str(), 0);
    release_output(slot_);
    slot_ = -1;
    temp_.clear();
}

int output_file::open(const std::string& name, folder_walk walk, unsigned source_mode)
{
    size_t slash = name.rfind('/');
    std::string folder = slash == std::string::npos ? "" : name.substr(0, slash + 1);
    leaf_ = slash == std::string::npos ? name : name.substr(slash + 1);
    if (leaf_.empty() || leaf_ == "." || leaf_ == "..")
        return RC_IO_ERROR;
    folder_ = open_folder(folder, walk);
    if (folder_ < 0)
        return RC_IO_ERROR;
    final_mode_ = (0666u & ~process_umask()) & (source_mode & 0777u);

    struct stat st;
    const bool follow = walk == folder_walk::follow_links;
    if (entry_of(folder_, leaf_.c_str(), st, follow)) {
        if (S_ISDIR(st.st_mode))
            return RC_IO_ERROR;
        if (follow && !S_ISREG(st.st_mode) && !S_ISLNK(st.st_mode)) {
            // A device or a pipe cannot be renamed over: it is written as
            // "wb" would, as it always was.
            int fd = openat(folder_, leaf_.c_str(), O_WRONLY | O_TRUNC | O_NOCTTY | O_CLOEXEC);
            FILE* f = fd >= 0 ? fdopen(fd, "wb") : nullptr;
            if (f == nullptr) {
                if (fd >= 0)
                    ::close(fd);
                return RC_IO_ERROR;
            }
            out_.attach(f);
            direct_ = true;
            return RC_OK;
        }
    }

    // An interrupt between creating the temporary file and registering it
    // would leave the file behind: it waits until the file is registered
    // (or none was made).
    sigset_t interrupts, before_mask;
    sigemptyset(&interrupts);
    for (int sig : {SIGINT, SIGTERM, SIGHUP})
        sigaddset(&interrupts, sig);
    pthread_sigmask(SIG_BLOCK, &interrupts, &before_mask);
    struct unblock {
        sigset_t* mask;
        ~unblock() { pthread_sigmask(SIG_SETMASK, mask, nullptr); }
    };
    unblock restore{&before_mask};
    int fd = -1;
    for (unsigned attempt = 0; attempt < 100 && fd < 0; ++attempt) {
        temp_ = temp_name_for(attempt);
        // Readable too, so that the engines may map it for writing.
        fd = openat(folder_, temp_.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd < 0 && errno != EEXIST)
            break;
    }
    if (fd < 0) {
        temp_.clear();
        if (!follow)
            return RC_IO_ERROR;
        // No temporary file in this folder, yet the output itself may be
        // writable: it is written in place, as "wb" would.
        fd = openat(folder_, leaf_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOCTTY | O_CLOEXEC, final_mode_);
        FILE* f = fd >= 0 ? fdopen(fd, "wb") : nullptr;
        if (f == nullptr) {
            if (fd >= 0)
                ::close(fd);
            return RC_IO_ERROR;
        }
        out_.attach(f);
        direct_ = true;
        return RC_OK;
    }
    slot_ = register_output(folder_, temp_, leaf_);
    FILE* f = fdopen(fd, "wb");
    if (f == nullptr) {
        ::close(fd);
        abandon();
        return RC_IO_ERROR;
    }
    out_.attach(f);
    return RC_OK;
}

int output_file::name_exists() const
{
    struct stat st;
    return folder_ >= 0 && entry_of(folder_, leaf_.c_str(), st, false) && !S_ISDIR(st.st_mode) ? 1 : 0;
}

int output_file::entry_is(const std::string& leaf, FILE* file) const
{
    struct stat a;
    struct stat b;
    if (folder_ < 0 || file == nullptr || fstat(fileno(file), &a) != 0 ||
        !entry_of(folder_, leaf.c_str(), b, false))
        return 0;
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino ? 1 : 0;
}

int output_file::commit(const std::string& backup_leaf, bool& backed_up)
{
    backed_up = false;
    FILE* f = out_.get();
    if (f == nullptr)
        return RC_IO_ERROR;
    if (direct_) {
        int failed = std::ferror(f);
        if (out_.close() != 0 || failed)
            return RC_IO_ERROR;
        committed_ = true;
        return RC_OK;
    }
    if (std::fflush(f) != 0 || std::ferror(f) || fchmod(fileno(f), final_mode_) != 0 ||
        out_.close() != 0)
        return RC_IO_ERROR;

    if (!backup_leaf.empty() && name_exists()) {
        if (slot_ >= 0) {
            if (!copy_name(pending[slot_].backup, backup_leaf))
                return RC_IO_ERROR;
            pending[slot_].state.store(SLOT_PLACING);
        }
        if (renameat(folder_, leaf_.c_str(), folder_, backup_leaf.c_str()) != 0) {
            if (slot_ >= 0)
                pending[slot_].state.store(SLOT_WRITING);
            return RC_IO_ERROR;
        }
        backed_up = true;
    }
    if (renameat(folder_, temp_.c_str(), folder_, leaf_.c_str()) != 0) {
        // The old file goes back under its own name: a failure changes
        // nothing.
        if (backed_up && renameat(folder_, backup_leaf.c_str(), folder_, leaf_.c_str()) == 0)
            backed_up = false;
        return RC_IO_ERROR;
    }
    committed_ = true;
    temp_.clear();
    release_output(slot_);
    slot_ = -1;
    return RC_OK;
}

bool output_write_failed(FILE* out)
{
    int e = errno;
    if (out != nullptr && std::ferror(out))
        return true;
    return e == ENOSPC || e == EDQUOT || e == EFBIG || e == EIO;
}

void remove_unfinished_outputs() noexcept
{
    for (auto& p : pending) {
        int state = p.state.load();
        if (state < SLOT_WRITING)
            continue;
        struct stat st;
        // The temporary file gone means the output is in place already.
        if (fstatat(p.folder, p.temp, &st, AT_SYMLINK_NOFOLLOW) != 0)
            continue;
        unlinkat(p.folder, p.temp, 0);
        if (state == SLOT_PLACING && fstatat(p.folder, p.leaf, &st, AT_SYMLINK_NOFOLLOW) != 0 &&
            errno == ENOENT)
            renameat(p.folder, p.backup, p.folder, p.leaf);
    }
}

namespace {

void on_interrupt(int sig)
{
    remove_unfinished_outputs();
    _exit(128 + sig);
}

} // namespace

void install_interrupt_cleanup()
{
    struct sigaction sa;
    std::memset(&sa, 0, sizeof sa);
    sa.sa_handler = on_interrupt;
    sigemptyset(&sa.sa_mask);
    for (int sig : {SIGINT, SIGTERM, SIGHUP})
        sigaddset(&sa.sa_mask, sig);
    for (int sig : {SIGINT, SIGTERM, SIGHUP}) {
        // A signal the caller chose to ignore (nohup) stays ignored.
        struct sigaction old;
        if (sigaction(sig, nullptr, &old) == 0 && old.sa_handler == SIG_IGN)
            continue;
        sigaction(sig, &sa, nullptr);
    }
}

} // namespace kelb

#endif // !_WIN32
