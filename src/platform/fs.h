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

namespace kelb {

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
    // 0, or -1 when closing fails; nothing is open afterwards either way.
    int close();

private:
    friend int open_input(const char* name, input_file& in, cause* why);
    int fd_ = -1;
    uint64_t length_ = 0;
    unsigned mode_ = 0;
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
    // False: an existing entry of the name is never replaced; open() and
    // commit() give RC_EXISTS when there is one.
    bool replace = true;
};

// One output on its way into place. open() walks to the folder and makes an
// exclusive temporary file there, readable by its owner only; the job
// writes into stream(); commit() gives it its final permission bits, moves
// an existing entry of the name to its backup name when one is asked for,
// and renames the temporary file to the name. Until then nothing under the
// name or the backup name is touched, and an object that goes away
// uncommitted, or a process interrupted (see install_interrupt_cleanup),
// removes its temporary file.
//
// For a name the user gave (follow_links), an output that cannot be
// renamed over (a device, a pipe) is written directly, and so is one whose
// folder allows no temporary file while the output itself can be written.
// A stored name (no_links) is always written through a temporary file: an
// entry of any kind under it is moved aside to the backup name.
//
// The POSIX implementation is fs.cpp, the Windows one fs_win.cpp; what is
// the same on both, fs_output.cpp.
class output_file {
public:
    output_file() = default;
    ~output_file();
    output_file(const output_file&) = delete;
    output_file& operator=(const output_file&) = delete;

    // name: the output's name (a safe, relative name for no_links).
    // source_mode: permission bits of the source, which the output never
    // exceeds. RC_IO_ERROR when a folder is missing, not a folder or a
    // link (no_links), when name designates a folder, or when nothing can
    // be created; why, when given, receives the cause, naming name.
    //
    // place says where the name is resolved and whether it may replace an
    // entry; one that may not gives RC_EXISTS when the name is taken, here
    // and at commit(), whose rename then never replaces.
    [[nodiscard]] int open(const std::string& name, folder_walk walk, unsigned source_mode,
                           cause* why = nullptr, const output_place& place = {});

    FILE* stream() const { return out_.get(); }
    bool direct() const { return direct_; }

    // 1 when an entry (of any kind but a folder) has the output's name now.
    int name_exists() const;
    // 1 when the entry of leaf (a name in the output's folder) is the file
    // open as fd; 0 otherwise or when there is no such entry.
    int entry_is(const std::string& leaf, int fd) const;

    // Closes the stream and puts the output in place. backup_leaf, when
    // not empty, is the name in the same folder to which an existing entry
    // of the output's name moves first (an older entry of that name is
    // replaced); backed_up tells whether that happened. RC_IO_ERROR when a
    // write, the close or a rename fails; the folder is then as before, and
    // why, when given, receives the cause.
    [[nodiscard]] int commit(const std::string& backup_leaf, bool& backed_up, cause* why = nullptr);

    // The name's last component, in the output's folder.
    const std::string& leaf() const { return leaf_; }

private:
    void abandon();
    // The output itself opened for writing with flags (and created with
    // mode), instead of a temporary file.
    int open_direct(int flags, unsigned mode, cause* why);
    // Ends the stream's writes and closes it (the same on every host,
    // fs_output.cpp), a temporary file with its final permission bits.
    int close_stream(cause* why);
    bool set_final_mode();
    // Renames the entry from to to, both in the output's folder, replacing
    // an entry of that name when asked (on POSIX hosts always); 0 or the
    // errno of the failure.
    int rename_entry(const std::string& from, const std::string& to, bool replace);

    stream_file out_;
    int folder_ = -1;       // the output's folder, held open (POSIX); 0 once reached (Windows)
    std::string folder_path_; // the output's folder as a prefix of names (Windows; "" elsewhere)
    int slot_ = -1;         // registration for interrupt cleanup
    bool direct_ = false;
    bool committed_ = false;
    bool replace_ = true;
    unsigned final_mode_ = 0;
    std::string name_; // as the job named it, for the causes it records
    std::string leaf_;
    std::string temp_;
};

// Installs handlers for SIGINT, SIGTERM and SIGHUP (where the host has
// them) that remove the temporary files of unfinished outputs and end the
// process with status 128 + the signal. The library never installs them on
// its own: a program calls this once at start.
void install_interrupt_cleanup();

// The same cleanup for a program with handlers of its own: async-signal-
// safe, it removes the temporary files of every unfinished output (and
// moves back a backup made for an output not yet in place).
void remove_unfinished_outputs() noexcept;

} // namespace kelb
