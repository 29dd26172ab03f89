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

#include "cause.h"
#include "result.h"
#include "platform/io.h"
#include "platform/pending.h"

namespace kelb {

// Files of 2 GiB and more: 32-bit hosts need 64-bit file offsets too, which
// the build asks for with _FILE_OFFSET_BITS=64.
static_assert(sizeof(off_t) == 8, "off_t must be 64 bits wide: build with -D_FILE_OFFSET_BITS=64");

namespace {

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

// The folder of an output, held open; -1 with the cause recorded (for the
// output name) when it cannot be entered.
int open_folder(const std::string& folder, folder_walk walk, const std::string& name, cause* why)
{
    if (walk == folder_walk::follow_links) {
        const char* path = folder.empty() ? "." : folder.c_str();
        const int fd = ::open(path, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (fd < 0)
            fail_system(why, RC_IO_ERROR, name, errno);
        return fd;
    }
    // One component at a time: a link anywhere in the stored name's folders
    // would lead outside the current folder.
    int fd = ::open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        fail_system(why, RC_IO_ERROR, name, errno);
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
        if (next < 0) {
            const int e = errno;
            // Appended piece by piece: g++ 12 warns falsely (-Wrestrict) of
            // a literal put in front of a temporary string.
            std::string path(1, '"');
            path.append(folder, 0, slash).push_back('"');
            struct stat st;
            const bool link = fstatat(fd, part.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode);
            if (link || e == ELOOP)
                fail(why, RC_IO_ERROR, name, path + " is a link (stored names never follow links)");
            else if (e == ENOENT)
                fail(why, RC_IO_ERROR, name,
                     "no folder " + path + " here (stored names are restored below the current folder)");
            else if (e == ENOTDIR)
                fail(why, RC_IO_ERROR, name, path + " is not a folder");
            else
                fail_system(why, RC_IO_ERROR, name, e);
        }
        ::close(fd);
        fd = next;
    }
    return fd;
}

} // namespace

int input_file::close()
{
    if (fd_ < 0)
        return 0;
    const int rc = ::close(fd_);
    fd_ = -1;
    return rc == 0 ? 0 : -1;
}

// The reason an input of this kind is refused; null for a file or a
// block device.
const char* refused_kind(mode_t mode)
{
    if (S_ISREG(mode) || S_ISBLK(mode))
        return nullptr;
    return S_ISDIR(mode) ? "is a folder, not a file" : "is not a regular file";
}

int open_input(const char* name, input_file& in, cause* why)
{
    (void)in.close();
    if (name == nullptr || *name == '\0')
        return fail(why, RC_IO_ERROR, "", "no file name was given");
    // Non-blocking, so that a pipe without a writer is refused instead of
    // waited for; the flag is cleared again for a file.
    int fd = ::open(name, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) {
        // A socket does not open at all: it is refused for what it is.
        const int e = errno;
        struct stat st;
        if (stat(name, &st) == 0 && refused_kind(st.st_mode) != nullptr)
            return fail(why, RC_IO_ERROR, name, refused_kind(st.st_mode));
        return fail_system(why, RC_IO_ERROR, name, e);
    }
    struct fd_closer {
        int& fd;
        ~fd_closer()
        {
            if (fd >= 0)
                ::close(fd);
        }
    } closer{fd};
    struct stat st;
    if (fstat(fd, &st) != 0)
        return fail_system(why, RC_IO_ERROR, name, errno);
    if (const char* refused = refused_kind(st.st_mode))
        return fail(why, RC_IO_ERROR, name, refused);
    if (S_ISREG(st.st_mode)) {
        // A file that still gives data behind its measured end is no file
        // of that length (/proc): its archive would say it is empty.
        unsigned char probe;
        if (pread(fd, &probe, 1, st.st_size) > 0)
            return fail(why, RC_IO_ERROR, name,
                        "gives more bytes than the " + with_commas(static_cast<uint64_t>(st.st_size)) +
                            " it measures");
    }
    int flags = fcntl(fd, F_GETFL);
    const int64_t length = flags == -1 ? -1 : descriptor_length(fd);
    if (length < 0 || fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) == -1)
        return fail_system(why, RC_IO_ERROR, name, errno);
    in.fd_ = fd;
    fd = -1; // now the input's
    in.length_ = static_cast<uint64_t>(length);
    in.mode_ = static_cast<unsigned>(st.st_mode) & 07777u;
    return RC_OK;
}

int same_file(int fd, const char* name)
{
    struct stat a;
    struct stat b;
    if (fd < 0 || name == nullptr || fstat(fd, &a) != 0 || stat(name, &b) != 0)
        return 0;
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino ? 1 : 0;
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

int output_file::open_direct(int flags, unsigned mode, cause* why)
{
    int fd = openat(folder_, leaf_.c_str(), O_WRONLY | O_NOCTTY | O_CLOEXEC | flags, mode);
    FILE* f = fd >= 0 ? fdopen(fd, "wb") : nullptr;
    if (f == nullptr) {
        const int e = errno;
        if (fd >= 0)
            ::close(fd);
        return fail_system(why, RC_IO_ERROR, name_, e);
    }
    out_.attach(f);
    direct_ = true;
    return RC_OK;
}

int output_file::open(const std::string& name, folder_walk walk, unsigned source_mode, cause* why)
{
    name_ = name;
    size_t slash = name.rfind('/');
    std::string folder = slash == std::string::npos ? "" : name.substr(0, slash + 1);
    leaf_ = slash == std::string::npos ? name : name.substr(slash + 1);
    if (leaf_.empty() || leaf_ == "." || leaf_ == "..")
        return fail(why, RC_IO_ERROR, name, "names a folder, not a file");
    folder_ = open_folder(folder, walk, name, why);
    if (folder_ < 0)
        return RC_IO_ERROR;
    final_mode_ = (0666u & ~process_umask()) & (source_mode & 0777u);

    struct stat st;
    const bool follow = walk == folder_walk::follow_links;
    if (entry_of(folder_, leaf_.c_str(), st, follow)) {
        if (S_ISDIR(st.st_mode))
            return fail(why, RC_IO_ERROR, name, "is a folder, not a file");
        // A device or a pipe cannot be renamed over: it is written as "wb"
        // would, as it always was.
        if (follow && !S_ISREG(st.st_mode) && !S_ISLNK(st.st_mode))
            return open_direct(O_TRUNC, 0, why);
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
    int e = EEXIST;
    for (unsigned attempt = 0; attempt < 100 && fd < 0 && e == EEXIST; ++attempt) {
        temp_ = temp_name_for(attempt);
        fd = openat(folder_, temp_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        e = fd < 0 ? errno : 0;
    }
    if (fd < 0) {
        temp_.clear();
        // No temporary file in this folder, yet the output itself may be
        // writable: it is written in place, as "wb" would.
        if (follow)
            return open_direct(O_CREAT | O_TRUNC, final_mode_, why);
        return fail_system(why, RC_IO_ERROR, name, e);
    }
    slot_ = register_output(folder_, temp_, leaf_);
    FILE* f = fdopen(fd, "wb");
    if (f == nullptr) {
        e = errno;
        ::close(fd);
        abandon();
        return fail_system(why, RC_IO_ERROR, name, e);
    }
    out_.attach(f);
    return RC_OK;
}

int output_file::name_exists() const
{
    struct stat st;
    return folder_ >= 0 && entry_of(folder_, leaf_.c_str(), st, false) && !S_ISDIR(st.st_mode) ? 1 : 0;
}

int output_file::entry_is(const std::string& leaf, int fd) const
{
    struct stat a;
    struct stat b;
    if (folder_ < 0 || fd < 0 || fstat(fd, &a) != 0 || !entry_of(folder_, leaf.c_str(), b, false))
        return 0;
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino ? 1 : 0;
}

bool output_file::set_final_mode()
{
    return fchmod(fileno(out_.get()), final_mode_) == 0;
}

int output_file::rename_entry(const std::string& from, const std::string& to, bool)
{
    // renameat replaces an entry of the new name in one step.
    return renameat(folder_, from.c_str(), folder_, to.c_str()) == 0 ? 0 : errno;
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
