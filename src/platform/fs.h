// Host file operations of the file jobs: inputs that are opened without
// blocking and checked for being files, outputs written under a temporary
// name in their own folder and moved into place only when complete, folders
// of stored names entered without following links, and the removal of an
// unfinished output when the process is interrupted.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

#include "cause.h"
#include "platform/files.h"
#include "platform/pending.h"

namespace kelb {

// A file's modification time; known is false where it could not be read.
struct file_time {
    int64_t seconds = 0; // since 1970-01-01 UTC
    long nanoseconds = 0;
    bool known = false;
};

// The input of a file job, open for positional reads (byte_source::of_file)
// and closed when the object goes away.
class input_file {
public:
    input_file() = default;
    ~input_file() { (void)close(); }
    input_file(const input_file&) = delete;
    input_file& operator=(const input_file&) = delete;

    int fd() const { return fd_; }
    // Its length when it was opened, and its permission bits.
    uint64_t length() const { return length_; }
    unsigned mode() const { return mode_; }
    const file_time& modified() const { return modified_; }
    // True when the file is no longer as it was when opened: another
    // length, or written to or changed meanwhile (its times moved).
    bool changed() const;
    // 0, or -1 when closing fails; nothing is open afterwards either way.
    int close();

private:
    friend int open_input(const char* name, input_file& in, cause* why);
    int fd_ = -1;
    uint64_t length_ = 0;
    unsigned mode_ = 0;
    file_time modified_{};
    file_time changed_{}; // the time of the last change of its entry (POSIX)
};

// Opens name for reading into in. RC_IO_ERROR, without waiting, for anything
// but a regular file or a block device (a pipe, a socket, a terminal, a
// folder), and for a file that holds more than its measured length (the
// files of /proc measure 0 yet give data); why, when given, receives the
// cause.
[[nodiscard]] int open_input(const char* name, input_file& in, cause* why = nullptr);

// 1 when name (links followed) is the file the standard output writes to:
// messages printed there would overwrite the output.
int is_standard_output(const char* name);

// 1 when name exists and is the file open as fd (device and inode, or the
// volume and index on Windows), whatever the spelling; 0 otherwise.
int same_file(int fd, const char* name);

// How the folders of an output name are reached.
enum class folder_walk {
    follow_links, // a name the user gave: folders are taken as the host resolves them
    no_links,     // a stored name: every folder is entered without following a link
};

// What commit does with an entry that has the output's name.
enum class on_existing {
    replace, // the output takes the name, whatever has it then (-a)
    back_up, // the entry moves to a backup name; it must still be the one open() found (-e)
};

struct placing {
    on_existing existing = on_existing::replace;
    std::string backup_leaf; // back_up: the name in the output's folder the entry moves to
};

#ifdef KELB_TEST_HOOKS
// In the tests' build only: the steps of a commit, a function called after
// each of them (null: none), so that a test can interrupt or race a commit
// at every point between its system calls, and the hosts' limits that a
// test can impose to reach the other ways of a commit.
enum class commit_step {
    named,        // the temporary file has a name in the output's folder
    looked_again, // the output's name was found as open() found it
    held,         // the old entry has a second name
    placed,       // the output has its name
    finished,     // the old entry is at its backup name, or gone
};
struct output_test_hooks {
    void (*step)(commit_step step) = nullptr;
    bool named_temporary = false; // a named temporary file, as where files without a name cannot be made
    bool no_hard_links = false;   // as on a file system without hard links
    bool no_exchange = false;     // as where two entries cannot trade names
    bool no_free_name_move = false; // as where a rename cannot be limited to a free name
};
extern output_test_hooks output_hooks;
#endif
// False only where a test asks for named temporary files (fs_output.cpp).
bool unnamed_temporaries_allowed() noexcept;

// Where an output's name is resolved, and whether it may replace an entry
// of that name.
struct output_place {
    // POSIX: an open folder under which the name (and folder, when
    // relative) is resolved; -1 for the current folder.
    int folder_fd = -1;
    // A folder under which the name is resolved (under folder_fd when
    // relative); empty for none. Its own path is taken as the host resolves
    // it, links and all: the caller chose it. The walk of the name's own
    // folders (folder_walk) starts there.
    std::string folder;
    // False: an existing entry of the name is never replaced, whatever
    // commit() is asked: open() gives RC_EXISTS when there is one, and
    // commit() when one took the name meanwhile.
    bool replace = true;
};

// One output on its way into place. open() walks to the folder and makes an
// exclusive temporary file there, readable by its owner only (on Linux one
// without a name, which nothing outlives); the job writes into stream();
// commit() gives it its final permission bits and modification time, moves
// an existing entry of the name to its backup name when one is asked for,
// and gives the output its name. Until then nothing under the name or the
// backup name is touched, and an object that goes away uncommitted, or a
// process interrupted (see install_interrupt_cleanup), removes its
// temporary file.
//
// An existing regular file is only ever replaced whole: when no temporary
// file can be made in the folder, open() fails. For a name the user gave
// (follow_links), an output that cannot be renamed over (a device, a FIFO)
// is written directly. A stored name (no_links) is always written through a
// temporary file: an entry of any kind under it is moved aside.
//
// The POSIX implementation is fs.cpp, the Windows one fs_win.cpp; what is
// the same on both, the commit among it, fs_output.cpp.
class output_file {
public:
    output_file() = default;
    ~output_file();
    output_file(const output_file&) = delete;
    output_file& operator=(const output_file&) = delete;

    // name: the output's name (a safe, relative name for no_links).
    // source_mode: permission bits of the source, which the output takes
    // (never more). RC_IO_ERROR when a folder is missing, not a folder or a
    // link (no_links), when name designates a folder, or when no temporary
    // file can be made; why, when given, receives the cause, naming name.
    //
    // place says where the name is resolved and whether it may replace an
    // entry.
    [[nodiscard]] int open(const std::string& name, folder_walk walk, unsigned source_mode,
                           cause* why = nullptr, const output_place& place = {});

    FILE* stream() const { return out_.get(); }
    bool direct() const { return direct_; }
    // Before open(): the output will take about bytes, which its stream's
    // buffer need not exceed. Unknown, the buffer is the large one.
    void expect_bytes(uint64_t bytes);

    // The modification time the output gets at commit; one that cannot be
    // set is left as it is.
    void keep_time(const file_time& time) { time_ = time; }
    // The bytes the output's file system has free for this process;
    // UINT64_MAX when that cannot be told.
    uint64_t free_space() const;
    // Drops what was written from offset on, and writes go on from there;
    // false for a direct output or when the file cannot be cut.
    bool restart_at(uint64_t offset);

    // 1 when an entry (of any kind but a folder) has the output's name now.
    int name_exists() const;
    // 1 when the entry of leaf (a name in the output's folder) is the file
    // open as fd; 0 otherwise or when there is no such entry.
    int entry_is(const std::string& leaf, int fd) const;

    // Closes the stream and puts the output in place as how says. With
    // back_up, an existing entry moves to how.backup_leaf (an older entry
    // of that name is replaced) and backed_up tells whether that happened;
    // an entry found under the name that is not the one open() found there
    // (or any entry, where open() found none) ends the commit with
    // RC_IO_ERROR and changes nothing. RC_IO_ERROR when a write, the close
    // or a rename fails; the folder is then as before, and why, when
    // given, receives the cause. No point between the steps leaves the old
    // entries changed: an interrupt there puts everything back.
    [[nodiscard]] int commit(const placing& how, bool& backed_up, cause* why = nullptr);

    // The name's last component, in the output's folder.
    const std::string& leaf() const { return leaf_; }

private:
    void abandon();
    // The output itself opened for writing (a device or a FIFO).
    int open_direct(cause* why);
    // An exclusive temporary file in the output's folder, registered for
    // cleanup; the cause recorded when none can be made.
    int make_temporary(cause* why);
    // Ends the stream's writes and closes it (the same on every host,
    // fs_output.cpp), a temporary file with its final permission bits and
    // time.
    int close_stream(cause* why);
    bool set_final_mode();
    void set_final_time();
    // Gives a temporary file without a name one in the output's folder
    // (temp_); RC_OK at once for one that has a name.
    int name_temporary(cause* why);
    // Gives a temporary file without a name the output's own name while no
    // entry has it: 0, EEXIST when an entry has it, another errno where the
    // file cannot be linked so (ENOSYS without such a file); the file stays
    // without a name unless it got this one.
    int link_unnamed_as_leaf();
    // A name in the output's folder as the entry calls take it.
    std::string at(const std::string& leaf) const { return folder_path_ + leaf; }
    int put_in_place(const placing& how, bool& backed_up, cause* why);

    stream_file out_;
    int folder_ = -1;       // the output's folder, held open (POSIX); 0 once reached (Windows)
    std::string folder_path_; // the output's folder as a prefix of names (Windows; "" elsewhere)
    pending_output* record_ = nullptr; // registration for interrupt cleanup
    int unnamed_ = -1;      // a temporary file without a name, kept open until it has one (Linux)
    size_t buffer_bytes_ = STREAM_BUFFER_SIZE;
    bool direct_ = false;
    bool committed_ = false;
    bool replace_ = true;
    unsigned final_mode_ = 0;
    file_time time_{};
    entry_id fresh_{};       // the temporary file
    bool found_ = false;     // open() found an entry under the name
    entry_id found_id_{};
    std::string name_; // as the job named it, for the causes it records
    std::string leaf_;
    std::string temp_; // the temporary file's name, once it has one
};

// Installs handlers for SIGINT, SIGTERM and SIGHUP (where the host has
// them) that put back what unfinished outputs changed and end the process
// with status 128 + the signal, and ignores SIGXFSZ, so that a write past
// the file-size limit fails as any write does (status 4, nothing left)
// instead of ending the process. Signals the caller ignores stay ignored,
// and a handler of the caller's for SIGXFSZ stays. The library never
// installs them on its own: a program calls this once at start.
void install_interrupt_cleanup();

// The same cleanup for a program with handlers of its own: async-signal-
// safe, it removes the temporary files of every unfinished output and puts
// back an old entry that an output not yet wholly in place replaced.
void remove_unfinished_outputs() noexcept;

} // namespace kelb
