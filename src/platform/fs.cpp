// POSIX implementation of the file jobs' host operations. Everything here
// that the signal handler touches is a record of pending.h read with
// async-signal-safe calls only (fstatat, unlinkat, renameat, linkat, _exit).
#include "platform/fs.h"

#ifndef _WIN32

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstring>

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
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

file_time time_of(const struct timespec& t)
{
    return file_time{static_cast<int64_t>(t.tv_sec), static_cast<long>(t.tv_nsec), true};
}

bool entry_of(int folder, const char* name, struct stat& st, bool follow)
{
    return fstatat(folder, name, &st, follow ? 0 : AT_SYMLINK_NOFOLLOW) == 0;
}

// The folder where the walk to an output's folder starts, held open: the
// current one, or the place's. -1 with the cause recorded when it cannot be
// opened.
int open_base(const output_place& place, const std::string& name, cause* why)
{
    const int at = place.folder_fd >= 0 ? place.folder_fd : AT_FDCWD;
    const char* path = place.folder.empty() ? "." : place.folder.c_str();
    const int fd = ::openat(at, path, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        fail_system(why, RC_IO_ERROR, place.folder.empty() ? name : place.folder, errno);
    return fd;
}

// The folder of an output, held open; -1 with the cause recorded (for the
// output name) when it cannot be entered.
int open_folder(const std::string& folder, folder_walk walk, const std::string& name, cause* why,
                const output_place& place)
{
    int fd = open_base(place, name, why);
    if (walk == folder_walk::follow_links) {
        if (fd < 0 || folder.empty())
            return fd;
        const int at = ::openat(fd, folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (at < 0)
            fail_system(why, RC_IO_ERROR, name, errno);
        ::close(fd);
        return at;
    }
    // One component at a time: a link anywhere in the stored name's folders
    // would lead outside the folder the walk starts from.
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
    in.modified_ = time_of(st.st_mtim);
    in.changed_ = time_of(st.st_ctim);
    return RC_OK;
}

bool input_file::changed() const
{
    struct stat st;
    if (fd_ < 0 || fstat(fd_, &st) != 0)
        return true;
    const auto same = [](const file_time& a, const file_time& b) {
        return a.seconds == b.seconds && a.nanoseconds == b.nanoseconds;
    };
    if (S_ISBLK(st.st_mode))
        return false; // a device's times say nothing of its bytes
    return static_cast<uint64_t>(st.st_size) != length_ || !same(time_of(st.st_mtim), modified_) ||
           !same(time_of(st.st_ctim), changed_);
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
    if (unnamed_ >= 0)
        ::close(unnamed_);
    unnamed_ = -1;
    entry_id id;
    if (!temp_.empty() && folder_ >= 0 && entry_identity(folder_, temp_.c_str(), id) && same_entry(id, fresh_))
        unlinkat(folder_, temp_.c_str(), 0);
    release_output(record_);
    record_ = nullptr;
    temp_.clear();
}

int output_file::open_direct(cause* why)
{
    int fd = openat(folder_, leaf_.c_str(), O_WRONLY | O_NOCTTY | O_CLOEXEC | O_TRUNC);
    FILE* f = fd >= 0 ? fdopen(fd, "wb") : nullptr;
    if (f == nullptr) {
        const int e = errno;
        if (fd >= 0)
            ::close(fd);
        return fail_system(why, RC_IO_ERROR, name_, e);
    }
    out_.attach(f, buffer_bytes_);
    direct_ = true;
    return RC_OK;
}

int output_file::open(const std::string& name, folder_walk walk, unsigned source_mode, cause* why,
                      const output_place& place)
{
    name_ = name;
    replace_ = place.replace;
    size_t slash = name.rfind('/');
    std::string folder = slash == std::string::npos ? "" : name.substr(0, slash + 1);
    leaf_ = slash == std::string::npos ? name : name.substr(slash + 1);
    if (leaf_.empty() || leaf_ == "." || leaf_ == "..")
        return fail(why, RC_IO_ERROR, name, "names a folder, not a file");
    folder_ = open_folder(folder, walk, name, why, place);
    if (folder_ < 0)
        return RC_IO_ERROR;
    // The output gets the source's permission bits, not its set-id and
    // sticky bits.
    final_mode_ = source_mode & 0777u;

    struct stat st;
    const bool follow = walk == folder_walk::follow_links;
    const bool there = entry_of(folder_, leaf_.c_str(), st, follow);
    if (there) {
        if (S_ISDIR(st.st_mode))
            return fail(why, RC_IO_ERROR, name, "is a folder, not a file");
        if (!replace_)
            return fail(why, RC_EXISTS, name, "exists, and the job may not replace it");
        // A device or a FIFO cannot be renamed over: it is written as "wb"
        // would, as it always was.
        if (follow && !S_ISREG(st.st_mode) && !S_ISLNK(st.st_mode))
            return open_direct(why);
    }
    // What the commit compares the name with is the entry itself, a link
    // and not what it names: the look above is that one when it did not
    // follow links.
    if (follow) {
        found_ = entry_identity(folder_, leaf_.c_str(), found_id_);
    } else {
        found_ = there;
        if (there)
            found_id_ = entry_id{static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino)};
    }
    return make_temporary(why);
}

namespace {

#if defined(__linux__) && defined(O_TMPFILE)
// A file without a name can be given one later through /proc, where it is
// mounted: only then is it made.
bool unnamed_files_usable()
{
    static const bool usable = access("/proc/self/fd", X_OK) == 0;
    return usable;
}

std::string proc_fd(int fd)
{
    return "/proc/self/fd/" + std::to_string(fd);
}
#endif

} // namespace

int output_file::make_temporary(cause* why)
{
    int fd = -1;
    int e = 0;
#if defined(__linux__) && defined(O_TMPFILE)
    // Without a name until the commit: nothing is left of it when the
    // process ends in any way before. Read and write, so that it can also be
    // written through a mapping.
    if (unnamed_files_usable() && unnamed_temporaries_allowed()) {
        fd = openat(folder_, ".", O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
        if (fd >= 0) {
            unnamed_ = fcntl(fd, F_DUPFD_CLOEXEC, 0);
            if (unnamed_ < 0) {
                e = errno;
                ::close(fd);
                return fail_system_because(why, RC_IO_ERROR, name_, "no temporary file can be made in this folder", e);
            }
        }
    }
#endif
    if (fd < 0) {
        // A named one, created exclusively under a name nobody can guess: a
        // link or file planted beforehand is never opened. An interrupt
        // between creating it and registering it would leave it behind: it
        // waits until the file is registered (or none was made).
        sigset_t interrupts, before_mask;
        sigemptyset(&interrupts);
        for (int sig : {SIGINT, SIGTERM, SIGHUP})
            sigaddset(&interrupts, sig);
        pthread_sigmask(SIG_BLOCK, &interrupts, &before_mask);
        e = EEXIST;
        for (int attempt = 0; attempt < 16 && fd < 0 && e == EEXIST; ++attempt) {
            temp_ = random_temp_name();
            fd = openat(folder_, temp_.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
            e = fd < 0 ? errno : 0;
        }
        struct stat st;
        if (fd >= 0 && fstat(fd, &st) == 0) {
            fresh_ = entry_id{static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino)};
            record_ = register_output(folder_, fresh_, leaf_);
            if (record_ != nullptr)
                (void)record_->temp.publish(temp_);
        }
        pthread_sigmask(SIG_SETMASK, &before_mask, nullptr);
        if (fd < 0) {
            temp_.clear();
            return fail_system_because(why, RC_IO_ERROR, name_, "no temporary file can be made in this folder", e);
        }
    } else {
        struct stat st;
        if (fstat(fd, &st) == 0) {
            fresh_ = entry_id{static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino)};
            record_ = register_output(folder_, fresh_, leaf_);
        }
    }
    FILE* f = fdopen(fd, "wb");
    if (f == nullptr) {
        e = errno;
        ::close(fd);
        abandon();
        return fail_system(why, RC_IO_ERROR, name_, e);
    }
    out_.attach(f, buffer_bytes_);
    return RC_OK;
}

int output_file::name_temporary(cause* why)
{
    if (unnamed_ < 0)
        return RC_OK;
#if defined(__linux__) && defined(O_TMPFILE)
    int e = EEXIST;
    for (int attempt = 0; attempt < 16 && e == EEXIST; ++attempt) {
        temp_ = random_temp_name();
        if (record_ != nullptr)
            (void)record_->temp.publish(temp_);
        e = linkat(AT_FDCWD, proc_fd(unnamed_).c_str(), folder_, temp_.c_str(), AT_SYMLINK_FOLLOW) == 0 ? 0
                                                                                                       : errno;
        // Where /proc cannot link it, the superuser still can by the
        // descriptor itself.
        if (e == ENOENT && linkat(unnamed_, "", folder_, temp_.c_str(), AT_EMPTY_PATH) == 0)
            e = 0;
    }
    ::close(unnamed_);
    unnamed_ = -1;
    if (e != 0) {
        temp_.clear();
        return fail_system_because(why, RC_IO_ERROR, name_, "the finished output cannot be given a name here", e);
    }
    return RC_OK;
#else
    (void)why;
    return RC_OK;
#endif
}

int output_file::link_unnamed_as_leaf()
{
#if defined(__linux__) && defined(O_TMPFILE)
    if (unnamed_ < 0)
        return ENOSYS;
    int e = linkat(AT_FDCWD, proc_fd(unnamed_).c_str(), folder_, leaf_.c_str(), AT_SYMLINK_FOLLOW) == 0 ? 0 : errno;
    if (e == ENOENT && linkat(unnamed_, "", folder_, leaf_.c_str(), AT_EMPTY_PATH) == 0)
        e = 0;
    if (e == 0) {
        ::close(unnamed_);
        unnamed_ = -1;
    }
    return e;
#else
    return ENOSYS;
#endif
}

uint64_t output_file::free_space() const
{
    struct statvfs fs;
    if (folder_ < 0 || fstatvfs(folder_, &fs) != 0)
        return UINT64_MAX;
    // The superuser may also take the blocks kept back for it.
    const uint64_t blocks = geteuid() == 0 ? static_cast<uint64_t>(fs.f_bfree) : static_cast<uint64_t>(fs.f_bavail);
    const uint64_t unit = fs.f_frsize != 0 ? static_cast<uint64_t>(fs.f_frsize) : static_cast<uint64_t>(fs.f_bsize);
    return unit != 0 && blocks > UINT64_MAX / unit ? UINT64_MAX : blocks * unit;
}

bool output_file::restart_at(uint64_t offset)
{
    FILE* f = out_.get();
    if (direct_ || f == nullptr || std::fflush(f) != 0)
        return false;
    std::clearerr(f);
    return ftruncate(fileno(f), static_cast<off_t>(offset)) == 0 &&
           stream_seek(f, static_cast<int64_t>(offset), SEEK_SET) == 0;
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

void output_file::set_final_time()
{
    if (!time_.known)
        return;
    // The access time is the output's own; only the modification time is
    // carried over. A file system that cannot keep it changes nothing.
    struct timespec times[2];
    times[0].tv_sec = 0;
    times[0].tv_nsec = UTIME_OMIT;
    times[1].tv_sec = static_cast<time_t>(time_.seconds);
    times[1].tv_nsec = time_.nanoseconds;
    (void)futimens(fileno(out_.get()), times);
}

bool entry_identity(int folder, const char* name, entry_id& id) noexcept
{
    struct stat st;
    if (fstatat(folder, name, &st, AT_SYMLINK_NOFOLLOW) != 0)
        return false;
    id = entry_id{static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino)};
    return true;
}

int move_entry(int folder, const char* from, const char* to, move_how how) noexcept
{
    if (how == move_how::replace)
        return renameat(folder, from, folder, to) == 0 ? 0 : errno;
#if defined(__linux__) && defined(RENAME_NOREPLACE) && defined(RENAME_EXCHANGE)
    const unsigned flags = how == move_how::exchange ? RENAME_EXCHANGE : RENAME_NOREPLACE;
    return renameat2(folder, from, folder, to, flags) == 0 ? 0 : errno;
#else
    return EINVAL;
#endif
}

int link_entry(int folder, const char* from, const char* to) noexcept
{
    return linkat(folder, from, folder, to, 0) == 0 ? 0 : errno;
}

int remove_entry(int folder, const char* name) noexcept
{
    return unlinkat(folder, name, 0) == 0 ? 0 : errno;
}

namespace {

void on_interrupt(int sig)
{
    undo_every_output();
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
#ifdef SIGXFSZ
    // A write past the file-size limit then fails with EFBIG, as a full
    // disk does, and the job ends through its usual path.
    struct sigaction old;
    if (sigaction(SIGXFSZ, nullptr, &old) == 0 && old.sa_handler == SIG_DFL &&
        (old.sa_flags & SA_SIGINFO) == 0)
        signal(SIGXFSZ, SIG_IGN);
#endif
}

} // namespace kelb

#endif // !_WIN32
