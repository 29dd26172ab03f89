// Windows implementation of the file jobs' host operations. Windows has no
// descriptors of folders: names are formed from the output's folder, and a
// stored name's folders are checked one at a time for being real folders,
// not links or junctions (reparse points). The interrupt cleanup runs on the
// console's control thread, where ordinary calls are allowed.
#include "platform/fs.h"

#ifdef _WIN32

#include <atomic>
#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <io.h>
#include <process.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/utime.h>
#include <time.h>
#include <windows.h>

#include "cause.h"
#include "result.h"
#include "platform/io.h"
#include "platform/pending.h"

namespace kelb {

namespace {

bool is_separator(char c)
{
    return c == '/' || c == '\\';
}

// The kind of the entry of name, links followed: 'd' a folder, 'f' a
// regular file, 'o' anything else (a device), 0 nothing.
char entry_kind(const std::string& name)
{
    struct _stat64 st;
    if (_stat64(name.c_str(), &st) != 0)
        return 0;
    if ((st.st_mode & _S_IFMT) == _S_IFDIR)
        return 'd';
    return (st.st_mode & _S_IFMT) == _S_IFREG ? 'f' : 'o';
}

// A real folder: not a file, and for a stored name not a link or a
// junction, which could lead anywhere.
bool is_folder(const std::string& name, bool allow_links)
{
    const DWORD attr = GetFileAttributesA(name.c_str());
    if (attr == INVALID_FILE_ATTRIBUTES || (attr & FILE_ATTRIBUTE_DIRECTORY) == 0)
        return false;
    return allow_links || (attr & FILE_ATTRIBUTE_REPARSE_POINT) == 0;
}

// The errno closest to what the last Windows call that failed said.
int last_errno()
{
    switch (GetLastError()) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
        return ENOENT;
    case ERROR_ACCESS_DENIED:
    case ERROR_SHARING_VIOLATION:
        return EACCES;
    case ERROR_DISK_FULL:
    case ERROR_HANDLE_DISK_FULL:
        return ENOSPC;
    case ERROR_ALREADY_EXISTS:
    case ERROR_FILE_EXISTS:
        return EEXIST;
    case ERROR_NOT_SAME_DEVICE:
        return EXDEV;
    case ERROR_INVALID_FUNCTION:
    case ERROR_NOT_SUPPORTED:
        return EINVAL; // a file system without the call (no hard links on FAT)
    default:
        return EIO;
    }
}

// The folder prefix ("" or ending in a separator) reached, or false with
// the cause recorded (for the output name; a base folder that is missing
// is named as the caller gave it, base_as_given).
bool walk_folder(const std::string& base, const std::string& folder_part, folder_walk walk,
                 const std::string& name, cause* why, const std::string& base_as_given)
{
    if (!base.empty() && !is_folder(base, true)) {
        const bool exists = GetFileAttributesA(base.c_str()) != INVALID_FILE_ATTRIBUTES;
        fail_system(why, RC_IO_ERROR, base_as_given, exists ? ENOTDIR : ENOENT);
        return false;
    }
    const std::string folder = base + folder_part;
    if (folder_part.empty())
        return true;
    if (walk == folder_walk::follow_links) {
        if (is_folder(folder, true))
            return true;
        // As opening the folder fails on POSIX hosts: missing, or no folder.
        const bool exists = GetFileAttributesA(folder.c_str()) != INVALID_FILE_ATTRIBUTES;
        fail_system(why, RC_IO_ERROR, name, exists ? ENOTDIR : ENOENT);
        return false;
    }
    // One component at a time, each a real folder, from the base on.
    size_t pos = base.size();
    while (pos < folder.size()) {
        size_t sep = pos;
        while (sep < folder.size() && !is_separator(folder[sep]))
            ++sep;
        if (sep > pos && !is_folder(folder.substr(0, sep), false)) {
            // Appended piece by piece: g++ 12 warns falsely (-Wrestrict) of
            // a literal put in front of a temporary string.
            std::string path(1, '"');
            path.append(folder, 0, sep).push_back('"');
            const DWORD attr = GetFileAttributesA(folder.substr(0, sep).c_str());
            if (attr == INVALID_FILE_ATTRIBUTES)
                fail(why, RC_IO_ERROR, name,
                     "no folder " + path + " here (stored names are restored below the current folder)");
            else if ((attr & FILE_ATTRIBUTE_REPARSE_POINT) != 0)
                fail(why, RC_IO_ERROR, name, path + " is a link (stored names never follow links)");
            else
                fail(why, RC_IO_ERROR, name, path + " is not a folder");
            return false;
        }
        pos = sep + 1;
    }
    return true;
}

} // namespace

int input_file::close()
{
    if (fd_ < 0)
        return 0;
    const int rc = _close(fd_);
    fd_ = -1;
    return rc == 0 ? 0 : -1;
}

int open_input(const char* name, input_file& in, cause* why)
{
    (void)in.close();
    if (name == nullptr || *name == '\0')
        return fail(why, RC_IO_ERROR, "", "no file name was given");
    const char kind = entry_kind(name);
    if (kind == 'd')
        return fail(why, RC_IO_ERROR, name, "is a folder, not a file");
    if (kind == 'o')
        return fail(why, RC_IO_ERROR, name, "is not a regular file");
    const int fd = _open(name, _O_RDONLY | _O_BINARY | _O_NOINHERIT);
    if (fd < 0)
        return fail_system(why, RC_IO_ERROR, name, errno);
    struct _stat64 st;
    if (_fstat64(fd, &st) != 0 || st.st_size < 0) {
        const int e = errno;
        _close(fd);
        return fail_system(why, RC_IO_ERROR, name, e);
    }
    if ((st.st_mode & _S_IFMT) != _S_IFREG) {
        _close(fd);
        return fail(why, RC_IO_ERROR, name, "is not a regular file");
    }
    in.fd_ = fd;
    in.length_ = static_cast<uint64_t>(st.st_size);
    in.mode_ = static_cast<unsigned>(st.st_mode) & 0777u;
    in.modified_ = file_time{static_cast<int64_t>(st.st_mtime), 0, true};
    return RC_OK;
}

bool input_file::changed() const
{
    struct _stat64 st;
    if (fd_ < 0 || _fstat64(fd_, &st) != 0)
        return true;
    return static_cast<uint64_t>(st.st_size) != length_ || static_cast<int64_t>(st.st_mtime) != modified_.seconds;
}

namespace {

// The volume and file index of an open handle: what names one file on
// Windows as device and inode do on POSIX hosts.
bool file_identity(HANDLE h, BY_HANDLE_FILE_INFORMATION& info)
{
    return h != INVALID_HANDLE_VALUE && GetFileInformationByHandle(h, &info) != 0;
}

entry_id identity_of(const BY_HANDLE_FILE_INFORMATION& info)
{
    return entry_id{info.dwVolumeSerialNumber, (uint64_t{info.nFileIndexHigh} << 32) | info.nFileIndexLow};
}

} // namespace

int same_file(int fd, const char* name)
{
    BY_HANDLE_FILE_INFORMATION a;
    BY_HANDLE_FILE_INFORMATION b;
    if (fd < 0 || name == nullptr || !file_identity(reinterpret_cast<HANDLE>(_get_osfhandle(fd)), a))
        return 0;
    // Opened for no access at all, the name can be asked about even while
    // the descriptor holds it without sharing.
    const HANDLE h = CreateFileA(name, 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                 OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    const bool known = file_identity(h, b);
    if (h != INVALID_HANDLE_VALUE)
        CloseHandle(h);
    if (!known)
        return 0;
    return a.dwVolumeSerialNumber == b.dwVolumeSerialNumber && a.nFileIndexHigh == b.nFileIndexHigh &&
                   a.nFileIndexLow == b.nFileIndexLow
               ? 1
               : 0;
}

int is_standard_output(const char* name)
{
    // The null device and the console have no file identity: nothing
    // printed there is lost.
    return same_file(_fileno(stdout), name);
}

output_file::~output_file()
{
    abandon();
}

void output_file::abandon()
{
    if (committed_)
        return;
    out_.close();
    entry_id id;
    if (!temp_.empty() && entry_identity(-1, at(temp_).c_str(), id) && same_entry(id, fresh_))
        DeleteFileA(at(temp_).c_str());
    release_output(record_);
    record_ = nullptr;
    temp_.clear();
}

int output_file::open_direct(cause* why)
{
    if (!out_.attach(std::fopen(at(leaf_).c_str(), "wb"), buffer_bytes_))
        return fail_system(why, RC_IO_ERROR, name_, errno);
    direct_ = true;
    return RC_OK;
}

int output_file::open(const std::string& name, folder_walk walk, unsigned source_mode, cause* why,
                      const output_place& place)
{
    (void)source_mode; // Windows files have no permission bits to pass on
    name_ = name;
    replace_ = place.replace;
    size_t sep = name.find_last_of("/\\");
    // An absolute output name is taken as it is; a relative one lies under
    // the place's folder.
    const bool absolute = !name.empty() && (is_separator(name[0]) || (name.size() > 1 && name[1] == ':'));
    std::string base = absolute ? "" : place.folder;
    if (!base.empty() && !is_separator(base.back()))
        base.push_back('/');
    const std::string folder_part = sep == std::string::npos ? "" : name.substr(0, sep + 1);
    folder_path_ = base + folder_part;
    leaf_ = sep == std::string::npos ? name : name.substr(sep + 1);
    if (leaf_.empty() || leaf_ == "." || leaf_ == "..")
        return fail(why, RC_IO_ERROR, name, "names a folder, not a file");
    if (!walk_folder(base, folder_part, walk, name, why, absolute ? "" : place.folder))
        return RC_IO_ERROR;
    folder_ = 0;
    const bool follow = walk == folder_walk::follow_links;
    const char kind = entry_kind(at(leaf_));
    if (kind == 'd')
        return fail(why, RC_IO_ERROR, name, "is a folder, not a file");
    if (!replace_ && kind != 0)
        return fail(why, RC_EXISTS, name, "exists, and the job may not replace it");
    // A device cannot be renamed over: it is written as "wb" would.
    if (follow && kind == 'o')
        return open_direct(why);
    found_ = entry_identity(-1, at(leaf_).c_str(), found_id_);
    return make_temporary(why);
}

int output_file::make_temporary(cause* why)
{
    // Created exclusively under a name nobody can guess.
    int fd = -1;
    int e = EEXIST;
    for (int attempt = 0; attempt < 16 && fd < 0 && e == EEXIST; ++attempt) {
        temp_ = random_temp_name();
        fd = _open(at(temp_).c_str(), _O_WRONLY | _O_CREAT | _O_EXCL | _O_BINARY | _O_NOINHERIT,
                   _S_IREAD | _S_IWRITE);
        e = fd < 0 ? errno : 0;
    }
    if (fd < 0) {
        temp_.clear();
        return fail_system_because(why, RC_IO_ERROR, name_, "no temporary file can be made in this folder", e);
    }
    BY_HANDLE_FILE_INFORMATION info;
    if (file_identity(reinterpret_cast<HANDLE>(_get_osfhandle(fd)), info)) {
        fresh_ = identity_of(info);
        record_ = register_output(-1, fresh_, at(leaf_));
        if (record_ != nullptr)
            (void)record_->temp.publish(at(temp_));
    }
    FILE* f = _fdopen(fd, "wb");
    if (f == nullptr) {
        e = errno;
        _close(fd);
        abandon();
        return fail_system(why, RC_IO_ERROR, name_, e);
    }
    out_.attach(f, buffer_bytes_);
    return RC_OK;
}

int output_file::name_temporary(cause*)
{
    return RC_OK; // the temporary file has had its name from the start
}

int output_file::link_unnamed_as_leaf()
{
    return ENOSYS;
}

uint64_t output_file::free_space() const
{
    ULARGE_INTEGER available;
    const std::string folder = folder_path_.empty() ? std::string(".") : folder_path_;
    if (folder_ < 0 || !GetDiskFreeSpaceExA(folder.c_str(), &available, nullptr, nullptr))
        return UINT64_MAX;
    return available.QuadPart;
}

bool output_file::restart_at(uint64_t offset)
{
    FILE* f = out_.get();
    if (direct_ || f == nullptr || std::fflush(f) != 0)
        return false;
    std::clearerr(f);
    return _chsize_s(_fileno(f), static_cast<__int64>(offset)) == 0 &&
           stream_seek(f, static_cast<int64_t>(offset), SEEK_SET) == 0;
}

int output_file::name_exists() const
{
    if (folder_ < 0)
        return 0;
    const DWORD attr = GetFileAttributesA(at(leaf_).c_str());
    if (attr == INVALID_FILE_ATTRIBUTES)
        return 0;
    return (attr & FILE_ATTRIBUTE_DIRECTORY) != 0 && (attr & FILE_ATTRIBUTE_REPARSE_POINT) == 0 ? 0 : 1;
}

int output_file::entry_is(const std::string& leaf, int fd) const
{
    if (folder_ < 0)
        return 0;
    return same_file(fd, at(leaf).c_str());
}

bool output_file::set_final_mode()
{
    return true; // Windows files have no permission bits to narrow
}

void output_file::set_final_time()
{
    if (!time_.known)
        return;
    __utimbuf64 times;
    times.actime = _time64(nullptr);
    times.modtime = static_cast<__time64_t>(time_.seconds);
    (void)_futime64(_fileno(out_.get()), &times);
}

bool entry_identity(int, const char* name, entry_id& id) noexcept
{
    // Opened for no access at all, and not through a link: the entry itself.
    const HANDLE h = CreateFileA(name, 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                 OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    BY_HANDLE_FILE_INFORMATION info;
    const bool known = file_identity(h, info);
    if (h != INVALID_HANDLE_VALUE)
        CloseHandle(h);
    if (known)
        id = identity_of(info);
    return known;
}

int move_entry(int, const char* from, const char* to, move_how how) noexcept
{
    // Windows cannot trade two names in one step.
    if (how == move_how::exchange)
        return EINVAL;
    return MoveFileExA(from, to, how == move_how::replace ? MOVEFILE_REPLACE_EXISTING : 0) ? 0 : last_errno();
}

int link_entry(int, const char* from, const char* to) noexcept
{
    return CreateHardLinkA(to, from, nullptr) ? 0 : last_errno();
}

int remove_entry(int, const char* name) noexcept
{
    return DeleteFileA(name) ? 0 : last_errno();
}

namespace {

// Runs on a thread of its own, which the console starts for the event.
BOOL WINAPI on_console_event(DWORD event)
{
    if (event != CTRL_C_EVENT && event != CTRL_BREAK_EVENT && event != CTRL_CLOSE_EVENT)
        return FALSE;
    undo_every_output();
    // The status of a POSIX process ended by SIGINT.
    ExitProcess(128 + 2);
}

} // namespace

void install_interrupt_cleanup()
{
    SetConsoleCtrlHandler(&on_console_event, TRUE);
}

} // namespace kelb

#endif // _WIN32
