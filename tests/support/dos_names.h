// Stored names as DOS and Windows write them, and where every host restores
// them: the table that the command-line and the C-interface tests both run.
#pragma once

#include <string>

namespace kelb::test {

struct dos_name_case {
    const char* what;
    std::string stored;
    // The safe form, relative to the current folder and joined with '/';
    // null: refused (status 2, nothing changes).
    const char* restored;
    // The folder the restored name lies in, or "": while it is missing the
    // run ends with status 4 and nothing changes.
    const char* folder;
    // The status with that folder present: 0, or 4 for a name that
    // designates a folder.
    int status;
};

inline const dos_name_case DOS_NAMES[] = {
    {"a folder after a backslash", "DOCS\\NOTES.TXT", "DOCS/NOTES.TXT", "DOCS", 0},
    {"a drive and a root", "C:\\NOTES.TXT", "NOTES.TXT", "", 0},
    {"a drive without a root", "C:NOTES.TXT", "NOTES.TXT", "", 0},
    {"a drive in lower case before a slash", "d:/NOTES.TXT", "NOTES.TXT", "", 0},
    {"a drive before folders", "C:\\DOCS\\NOTES.TXT", "DOCS/NOTES.TXT", "DOCS", 0},
    {".. behind backslashes", "..\\..\\x", "x", "", 0},
    {"a drive before ..", "C:..\\x", "x", "", 0},
    {"the raw prefix and a drive", "\\\\?\\C:\\x", "x", "", 0},
    {"the device prefix", "\\\\.\\PhysicalDrive0", "PhysicalDrive0", "", 0},
    {"a server and its share", "\\\\server\\share\\d\\x", "d/x", "d", 0},
    {"a doubled backslash collapses", "a\\\\b", "a/b", "a", 0},
    {"both separators mixed", "C:\\DOCS/SUB\\x.txt", "DOCS/SUB/x.txt", "DOCS/SUB", 0},
    {"a trailing backslash names a folder", "DOCS\\", "DOCS/", "DOCS", 4},
    {"a drive alone", "C:", nullptr, "", 0},
    {"a drive and a root alone", "C:\\", nullptr, "", 0},
    {"a backslash alone", "\\", nullptr, "", 0},
    {"a share alone", "\\\\server\\share\\", nullptr, "", 0},
    {"the raw prefix and a drive alone", "\\\\?\\C:\\", nullptr, "", 0},
    {"only .. behind a drive", "C:..\\..\\", nullptr, "", 0},
};

} // namespace kelb::test
