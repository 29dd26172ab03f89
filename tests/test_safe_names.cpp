// The safe form of stored names under the rules of each host: one reading
// of DOS and Windows names for all, and what Windows alone refuses, checked
// here on every host as a pure function of the name.
#include <gtest/gtest.h>

#include <string>

#include "platform/files.h"
#include "result.h"

namespace {

// Rows are filled by position, so a new or moved member has to be carried through every table
// below.
struct name_case {
    const char* what;
    // Handed over through c_str(), so a NUL inside a row's name would cut it short there.
    std::string stored;
    const char* posix;   // null: refused
    const char* windows; // null: refused
};

// Runs one row under both rule sets. A refusal must give RC_BAD_FORMAT and an emptied output, an
// accepted name RC_OK and the exact text.
void check(const name_case& c)
{
    // The expectations below are shared by all rows, so only the two traces tell which row and
    // which rules failed.
    SCOPED_TRACE(c.what);
    for (bool windows : {false, true}) {
        SCOPED_TRACE(windows ? "Windows rules" : "POSIX rules");
        const char* want = windows ? c.windows : c.posix;
        // Set anew for each rule set to a text no row expects, so an output left unwritten fails
        // in both branches.
        std::string got = "untouched";
        int rc = kelb::safe_stored_name(c.stored.c_str(), windows, got);
        // Null has to be sorted out first: comparing a std::string with a null pointer is
        // undefined.
        if (want == nullptr) {
            EXPECT_EQ(rc, kelb::RC_BAD_FORMAT);
            EXPECT_EQ(got, "");
        } else {
            EXPECT_EQ(rc, kelb::RC_OK);
            EXPECT_EQ(got, want);
        }
    }
}

// Both columns agree in every row. A ".." is dropped, not resolved: "./a/../b/./c" keeps its a and
// gives a/b/c, where resolving would give b/c.
TEST(SafeStoredName, NamesThatStayInsideAreKeptOnEveryHost)
{
    const name_case cases[] = {
        {"a plain name", "report.txt", "report.txt", "report.txt"},
        {"a folder part", "docs/report.txt", "docs/report.txt", "docs/report.txt"},
        {"a leading / dropped", "/etc/passwd", "etc/passwd", "etc/passwd"},
        {". and .. dropped", "./a/../b/./c", "a/b/c", "a/b/c"},
        {"repeated separators collapse", "//abs//x", "abs/x", "abs/x"},
        {"a trailing / kept", "docs/", "docs/", "docs/"},
        {"nothing left", "./../", nullptr, nullptr},
        {"an empty name", "", nullptr, nullptr},
        {"names that only look reserved", "CONSOLE.txt", "CONSOLE.txt", "CONSOLE.txt"},
        {"COM0 and COM10 are ordinary", "COM0/COM10", "COM0/COM10", "COM0/COM10"},
    };
    for (const auto& c : cases)
        check(c);
}

// The columns part only where a colon is left over. In \\s\h\C:x the server and share go, and the
// C: behind them is no longer read as a drive, so C:x stays for POSIX and is refused for Windows.
TEST(SafeStoredName, BackslashesDrivesAndSharesReadTheSameUnderBothRules)
{
    const name_case cases[] = {
        {"a backslash separates", "docs\\report.txt", "docs/report.txt", "docs/report.txt"},
        {"a drive and a root", "C:\\Windows\\win.ini", "Windows/win.ini", "Windows/win.ini"},
        {"a drive without a root", "d:notes.txt", "notes.txt", "notes.txt"},
        {"a drive before ..", "C:..\\x", "x", "x"},
        {"a device prefix", "\\\\.\\PhysicalDrive0", "PhysicalDrive0", "PhysicalDrive0"},
        {"a raw prefix with a drive", "\\\\?\\C:\\x.txt", "x.txt", "x.txt"},
        {"a raw prefix with slashes", "//?/c:/x.txt", "x.txt", "x.txt"},
        {"a server and its share dropped", "\\\\server\\share\\d\\x", "d/x", "d/x"},
        {"a share written with slashes", "//server/share/x", "x", "x"},
        {"an empty share is no share", "\\\\server\\\\x", "server/x", "server/x"},
        {"a server without a share", "\\\\server", "server", "server"},
        {"a drive behind a share is a name", "\\\\s\\h\\C:x", "C:x", nullptr},
        {".. behind backslashes", "..\\..\\x.txt", "x.txt", "x.txt"},
        {"a doubled backslash collapses", "a\\\\b", "a/b", "a/b"},
        {"a trailing backslash kept", "docs\\", "docs/", "docs/"},
        {"nothing left behind a drive", "C:\\..\\", nullptr, nullptr},
        {"nothing left of a share", "\\\\server\\share", nullptr, nullptr},
        {"nothing left of the raw prefix", "\\\\?\\", nullptr, nullptr},
        {"a digit is no drive", "1:x", "1:x", nullptr},
    };
    for (const auto& c : cases)
        check(c);
}

// Device names match in either case and up to the first dot, so Nul.tar.gz is refused for Windows.
TEST(SafeStoredName, WhatWindowsCannotTakeIsOrdinaryUnderPosixRules)
{
    // The last two rows are not refused: Windows rules drop a part made only of dots and blanks,
    // so "a/.../ . /b" becomes a/b.
    const name_case cases[] = {
        {"CON", "CON", "CON", nullptr},
        {"prn in lower case", "prn", "prn", nullptr},
        {"AUX with an extension", "aux.txt", "aux.txt", nullptr},
        {"NUL with two extensions", "Nul.tar.gz", "Nul.tar.gz", nullptr},
        {"COM1", "com1", "com1", nullptr},
        {"COM9 in a folder part", "COM9/x.txt", "COM9/x.txt", nullptr},
        {"LPT1 as the last component", "docs/LPT1.log", "docs/LPT1.log", nullptr},
        {"LPT9", "lpt9", "lpt9", nullptr},
        {"blanks before the extension", "CON .txt", "CON .txt", nullptr},
        {"a device behind a drive", "C:\\AUX", "AUX", nullptr},
        {"an alternate data stream", "file.txt:hidden", "file.txt:hidden", nullptr},
        {"a colon in a folder", "x/a:b/c", "x/a:b/c", nullptr},
        {"a colon behind the drive", "C:a:b", "a:b", nullptr},
        {"a second drive behind the first", "C:D:x", "D:x", nullptr},
        {"dots and blanks only", "a/.../ . /b", "a/.../ . /b", "a/b"},
        {"dots and blanks behind backslashes", "a\\.. \\b", "a/.. /b", "a/b"},
    };
    for (const auto& c : cases)
        check(c);
}

} // namespace
