// The command line: which argument vectors parse and into what, the helpers
// that derive and copy names, and what the built kelb prints and returns.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "level1/cli.h"
#include "api/names.h"
#include "result.h"
#include "test_support.h"

namespace {

using kelb::test::run_kelb;
using kelb::test::temp_dir;

// The help screen, one entry per line of the 13 the user sees.
const std::string HELP_SCREEN = std::string() +
    "\n" +
    "Kelbrix Project  Version 0.01b\n" +
    "\n" +
    " Syntax: kelb [switch...]\n" +
    "\n" +
    " Switch is one of the following:\n" +
    "\n" +
    " add    : -a [-o <compressed file-name>] <original file-name> [-sN]\n" +
    " extract: -e <compressed file-name>\n" +
    " list   : -v <compressed file-name>\n" +
    " help   : -? this help screen\n" +
    "\n" +
    " where N designates the tree-style: 1=MAX_SIZE, 2=SAVED_SIZE, 3=AUTO_SIZE\n";

const std::string BAD_ARGS_OUTPUT = " kelbrix: invalid arguments\n" + HELP_SCREEN;

struct parsed {
    int rc;
    int command;
    int style;
    std::string file_name;
    std::string out_name;
};

// Runs parse_args on a vector whose first entry is the program's name; the
// name buffers start full of garbage so that a missing reset shows.
parsed parse(const std::vector<std::string>& args)
{
    std::vector<std::string> storage;
    storage.emplace_back("kelb");
    storage.insert(storage.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& s : storage)
        argv.push_back(s.data());
    argv.push_back(nullptr);

    char file_name[kelb::MAX_FNAME_LEN + 1];
    char out_name[kelb::MAX_FNAME_LEN + 1];
    std::memset(file_name, 'G', sizeof file_name);
    std::memset(out_name, 'G', sizeof out_name);
    int command = -7;
    int style = -7;
    int rc = kelb::cli::parse_args(static_cast<int>(storage.size()), argv.data(), command, style,
                              file_name, out_name);
    // Whatever happened, both buffers hold a terminated name that fits.
    EXPECT_NE(std::memchr(file_name, '\0', sizeof file_name), nullptr);
    EXPECT_NE(std::memchr(out_name, '\0', sizeof out_name), nullptr);
    EXPECT_EQ(file_name[kelb::MAX_FNAME_LEN], '\0');
    EXPECT_EQ(out_name[kelb::MAX_FNAME_LEN], '\0');
    return {rc, command, style, file_name, out_name};
}

std::string repeat(char c, size_t n) { return std::string(n, c); }

const std::string NAME_66 = repeat('n', 62) + ".txt";
const std::string NAME_67 = repeat('n', 63) + ".txt";

struct accept_case {
    std::vector<std::string> args;
    int command;
    int style;
    std::string file_name;
    std::string out_name;
};

TEST(ParseArgs, AcceptedVectorsFillTheOutputs)
{
    using namespace kelb;
    using namespace kelb::cli;
    const accept_case cases[] = {
        {{"-a", "report.txt"}, CMD_ADD, 0, "report.txt", ""},
        {{"-A", "report.txt"}, CMD_ADD, 0, "report.txt", ""},
        {{"-a"}, CMD_ADD, 0, "", ""},
        {{"-e", "x.kel"}, CMD_EXTRACT, 0, "x.kel", ""},
        {{"-E", "x.kel"}, CMD_EXTRACT, 0, "x.kel", ""},
        {{"-v", "x.kel"}, CMD_VIEW, 0, "x.kel", ""},
        {{"-V", "x.kel"}, CMD_VIEW, 0, "x.kel", ""},
        {{"-?"}, CMD_HELP, 0, "", ""},
        {{"-?", "-s1"}, CMD_HELP, 1, "", ""},
        {{"-?", "-o", "x"}, CMD_HELP, 0, "", "x"},
        // The name after -e/-v is taken whatever it looks like.
        {{"-v", "-a"}, CMD_VIEW, 0, "-a", ""},
        {{"-e", "-"}, CMD_EXTRACT, 0, "-", ""},
        // -o and -s are parsed after every command.
        {{"-e", "x.kel", "-s3"}, CMD_EXTRACT, 3, "x.kel", ""},
        {{"-v", "x.kel", "-o", "y"}, CMD_VIEW, 0, "x.kel", "y"},
        // Later plain names, -o and -s replace earlier ones.
        {{"-a", "a.txt", "b.txt"}, CMD_ADD, 0, "b.txt", ""},
        {{"-a", "long-name.txt", "b"}, CMD_ADD, 0, "b", ""},
        {{"-a", "a.txt", "-o", "first.kel", "-o", "2.kel"}, CMD_ADD, 0, "a.txt", "2.kel"},
        {{"-a", "a.txt", "-s1", "-s3"}, CMD_ADD, 3, "a.txt", ""},
        {{"-a", "-o", "out.kel", "a.txt", "-s3"}, CMD_ADD, 3, "a.txt", "out.kel"},
        {{"-a", "a.txt", "-s3", "-o", "out.kel"}, CMD_ADD, 3, "a.txt", "out.kel"},
        {{"-a", "-s1", "a.txt"}, CMD_ADD, 1, "a.txt", ""},
        {{"-a", "a.txt", "-S2"}, CMD_ADD, 2, "a.txt", ""},
        {{"-a", "a.txt", "-O", "out.kel"}, CMD_ADD, 0, "a.txt", "out.kel"},
        // Only the letter of -o is examined.
        {{"-a", "a.txt", "-oxyz", "out.kel"}, CMD_ADD, 0, "a.txt", "out.kel"},
        // The name after -o is taken whatever it looks like.
        {{"-a", "a.txt", "-o", "-s9"}, CMD_ADD, 0, "a.txt", "-s9"},
        // A lone '-' is a plain name.
        {{"-a", "a.txt", "-"}, CMD_ADD, 0, "-", ""},
        // Blanks (0x20) around any argument are dropped before every test.
        {{" -a ", "  report.txt  "}, CMD_ADD, 0, "report.txt", ""},
        {{"-a", "a.txt", " -s2 ", " -o ", "  o.kel "}, CMD_ADD, 2, "a.txt", "o.kel"},
        {{"-a", "in ner.txt"}, CMD_ADD, 0, "in ner.txt", ""},
        // Only blanks are trimmed: a tab stays part of the name.
        {{"-a", "\ta.txt\t"}, CMD_ADD, 0, "\ta.txt\t", ""},
        // 66 characters is the limit, counted after trimming.
        {{"-a", NAME_66}, CMD_ADD, 0, NAME_66, ""},
        {{"-a", "  " + NAME_66 + "  "}, CMD_ADD, 0, NAME_66, ""},
        {{"-v", NAME_66}, CMD_VIEW, 0, NAME_66, ""},
        {{"-a", "a.txt", "-o", NAME_66}, CMD_ADD, 0, "a.txt", NAME_66},
        {{"-a", "a.txt", "-o" + repeat('x', 64), "o"}, CMD_ADD, 0, "a.txt", "o"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.args));
        parsed p = parse(c.args);
        EXPECT_EQ(p.rc, RC_OK);
        EXPECT_EQ(p.command, c.command);
        EXPECT_EQ(p.style, c.style);
        EXPECT_EQ(p.file_name, c.file_name);
        EXPECT_EQ(p.out_name, c.out_name);
    }
}

TEST(ParseArgs, RefusedVectorsGiveBadArgs)
{
    const std::vector<std::string> cases[] = {
        {},
        // The command comes first and is exactly two characters.
        {"report.txt", "-a"},
        {"-ab"},
        {"-x"},
        {"-"},
        {"--"},
        {"-o", "x"},
        {"-s1"},
        {"a"},
        // Empty and blank-only arguments, anywhere.
        {""},
        {"   "},
        {"-a", ""},
        {"-a", "   "},
        {"-v", "  "},
        {"-a", "a.txt", "-o", " "},
        // -e/-v need a name; -o needs one too.
        {"-e"},
        {"-v"},
        {"-a", "a.txt", "-o"},
        {"-v", "x.kel", "-o"},
        // Plain names only under -a.
        {"-e", "x.kel", "extra"},
        {"-v", "x.kel", "y.kel"},
        {"-?", "x"},
        // A second command and unknown switches.
        {"-a", "a.txt", "-a"},
        {"-a", "a.txt", "-v"},
        {"-a", "a.txt", "-x"},
        {"-e", "x.kel", "-e", "y.kel"},
        // The forms of -s other than -s1, -s2, -s3.
        {"-a", "a.txt", "-s"},
        {"-a", "a.txt", "-s0"},
        {"-a", "a.txt", "-s4"},
        {"-a", "a.txt", "-s22"},
        {"-a", "a.txt", "-s12"},
        {"-a", "a.txt", "-sx"},
        // 67 characters, whether a switch or a name.
        {"-a", NAME_67},
        {"-a", "a.txt", NAME_67},
        {"-v", NAME_67},
        {"-e", NAME_67},
        {"-a", "a.txt", "-o", NAME_67},
        {"-a", "a.txt", "-o" + repeat('x', 65), "o"},
    };
    for (const auto& args : cases) {
        SCOPED_TRACE(testing::PrintToString(args));
        parsed p = parse(args);
        EXPECT_EQ(p.rc, kelb::RC_BAD_ARGS);
    }
}

TEST(ParseArgs, ResetsTheOutputsBeforeLookingAtArguments)
{
    parsed p = parse({"-x"});
    EXPECT_EQ(p.rc, kelb::RC_BAD_ARGS);
    EXPECT_EQ(p.command, 0);
    EXPECT_EQ(p.style, 0);
    EXPECT_EQ(p.file_name, "");
    EXPECT_EQ(p.out_name, "");
}

TEST(TrimCopy, DropsOnlyLeadingAndTrailingSpaces)
{
    struct {
        const char* in;
        const char* out; // null: no copy
    } cases[] = {
        {nullptr, nullptr},
        {"", nullptr},
        {"abc", "abc"},
        {"  abc  ", "abc"},
        {"a b", "a b"},
        {"   ", ""},
        {"\t a \t", "\t a \t"},
        {" \n", "\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.in ? c.in : "(null)");
        char* got = kelb::cli::trim_copy(c.in);
        if (c.out == nullptr) {
            EXPECT_EQ(got, nullptr);
        } else {
            ASSERT_NE(got, nullptr);
            EXPECT_STREQ(got, c.out);
        }
        std::free(got);
    }
}

TEST(MakeFileName, CutsAtTheFirstDotOfTheLastComponentThenToTheLimit)
{
    const std::string base_63 = repeat('b', 63);
    struct {
        std::string base;
        std::string ext;
        int strip;
        int max;
        const char* out; // null: no name
    } const cases[] = {
        {"report.txt", ".kel", 1, 66, "report.kel"},
        {"report", ".kel", 1, 66, "report.kel"},
        {"a.b.c", ".bak", 1, 66, "a.bak"},
        {"a.b", ".kel", 0, 66, "a.b.kel"},
        // Only the last component is cut: a '.' in a folder name stays.
        {"dir.d/x.txt", ".kel", 1, 66, "dir.d/x.kel"},
        {"project.d/notes", ".bak", 1, 66, "project.d/notes.bak"},
        {"proj.v2/notes.txt", ".kel", 1, 66, "proj.v2/notes.kel"},
        {"a.b/c.d/e.f.g", ".kel", 1, 66, "a.b/c.d/e.kel"},
        {"../notes.txt", ".kel", 1, 66, "../notes.kel"},
        {"docs/.hidden", ".bak", 1, 66, "docs/.bak"},
        {".hidden", ".kel", 1, 66, ".kel"},
        // The cut to max can fall inside the extension or the base.
        {base_63, ".kel", 1, 66, "@.ke"},
        {base_63 + "bbb", ".kel", 1, 66, "@bbb"},
        {base_63 + "bbbbb.txt", ".kel", 1, 66, "@bbb"},
        {"abcdef", ".kel", 1, 3, "abc"},
        // An empty result is no name.
        {"", "", 1, 66, nullptr},
        {".txt", "", 1, 66, nullptr},
        {"abc", ".kel", 1, 0, nullptr},
    };
    // The library derives the names it writes; the program derives none.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.base + " + " + c.ext);
        char* got = kelb::make_file_name(c.base.c_str(), c.ext.c_str(), c.strip, c.max);
        if (c.out == nullptr) {
            EXPECT_EQ(got, nullptr);
        } else {
            // '@' in an expected name stands for the 63-character base.
            std::string want = c.out;
            if (want[0] == '@')
                want = base_63 + want.substr(1);
            ASSERT_NE(got, nullptr);
            EXPECT_EQ(std::string(got), want);
        }
        std::free(got);
    }
}

TEST(DupString, CopiesNonEmptyStringsOnly)
{
    EXPECT_EQ(kelb::dup_string(nullptr), nullptr);
    EXPECT_EQ(kelb::dup_string(""), nullptr);
    const char text[] = "x.kel";
    char* got = kelb::dup_string(text);
    ASSERT_NE(got, nullptr);
    EXPECT_NE(got, text);
    EXPECT_STREQ(got, text);
    std::free(got);
}

// The program prints the result codes' texts of the library.
TEST(MessageTables, HoldTheTextsByCode)
{
    using namespace kelb;
    using namespace kelb::cli;
    EXPECT_STREQ(kelb_result_message(RC_OK), "no error");
    EXPECT_STREQ(kelb_result_message(RC_BAD_ARGS), "invalid arguments");
    EXPECT_STREQ(kelb_result_message(RC_BAD_FORMAT), "invalid file-format");
    EXPECT_STREQ(kelb_result_message(RC_NO_MEMORY), "memory allocation error");
    EXPECT_STREQ(kelb_result_message(RC_IO_ERROR), "file I/O error");
    EXPECT_STREQ(kelb_result_message(RC_FAILED), "error encountered");
    EXPECT_STREQ(info_formats[0], "%s successfully compressed into %s %0.1f%%");
    EXPECT_STREQ(info_formats[1], "%s successfully decompressed into %s");
    EXPECT_STREQ(info_formats[2], "a backup file is in %s");
    EXPECT_STREQ(info_formats[3], "%s compressed in %s %0.1f%%");
}

TEST(FatalErrorDeathTest, WritesToStderrAndExitsWithTheCode)
{
    EXPECT_EXIT(kelb::cli::fatal_error("insufficient memory.", 5), testing::ExitedWithCode(5),
                "^\nkelb - error: insufficient memory\\.\n$");
}

TEST(KelbRun, HelpScreenAloneForHelpCommand)
{
    const std::vector<std::string> cases[] = {
        {"-?"},
        {" -? "},
        {"-?", "-s1"},
        {"-?", "-o", "x"},
    };
    for (const auto& args : cases) {
        SCOPED_TRACE(testing::PrintToString(args));
        temp_dir dir;
        auto r = run_kelb(dir.path(), args);
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.out, HELP_SCREEN);
        EXPECT_EQ(r.err, "");
        EXPECT_TRUE(kelb::test::list_dir(dir.path()).empty());
    }
}

TEST(KelbRun, BadArgumentsPrintResultLineThenHelpAndTouchNoFile)
{
    const std::vector<std::string> cases[] = {
        {},
        {"-?", "x"},
        {"report.txt", "-a"},
        {"--"},
        {"-e"},
        {"-v"},
        {"-e", "x.kel", "extra"},
        {"-a", "a.txt", "b.txt", "-o"},
        {"-a", "a.txt", "-s4"},
        {"-a", "   "},
        {"-a", NAME_67},
    };
    for (const auto& args : cases) {
        SCOPED_TRACE(testing::PrintToString(args));
        temp_dir dir;
        kelb::test::write_file(dir.file("a.txt"), "abc");
        kelb::test::write_file(dir.file("x.kel"), "Kel\x02\x01x");
        auto r = run_kelb(dir.path(), args);
        EXPECT_EQ(r.status, kelb::RC_BAD_ARGS);
        EXPECT_EQ(r.out, BAD_ARGS_OUTPUT);
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(kelb::test::list_dir(dir.path()), (std::vector<std::string>{"a.txt", "x.kel"}));
        EXPECT_EQ(kelb::test::read_file(dir.file("a.txt")), "abc");
        EXPECT_EQ(kelb::test::read_file(dir.file("x.kel")), std::string("Kel\x02\x01x"));
    }
}

TEST(KelbRun, CommandFailurePrintsOnlyTheResultLine)
{
    temp_dir dir;
    for (const auto& cmd : {"-v", "-V"}) {
        auto r = run_kelb(dir.path(), {cmd, "missing.kel"});
        EXPECT_EQ(r.status, kelb::RC_IO_ERROR);
        EXPECT_EQ(r.out, " kelbrix: file I/O error\n");
        EXPECT_EQ(r.err, "");
    }
    EXPECT_TRUE(kelb::test::list_dir(dir.path()).empty());
}

TEST(KelbRun, ListRunsOnTheNameAfterTheSwitch)
{
    // A header naming "a.txt", 10 original bytes, style 3; 15 bytes in all.
    const std::string kel = std::string("Kel\x03\x05", 5) + "a.txt" + std::string("\x0a\0\0\0", 4) + "T";
    struct {
        std::vector<std::string> args;
        std::string listed; // the name on the command line
    } cases[] = {
        {{"-v", "x.kel", "-o", "y"}, "x.kel"},
        {{"-v", "x.kel", "-s3"}, "x.kel"},
        {{"-v", "-a"}, "-a"},
        {{"-v", "  x.kel "}, "x.kel"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.args));
        temp_dir dir;
        kelb::test::write_file(dir.file(c.listed), kel);
        auto r = run_kelb(dir.path(), c.args);
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.out, "\na.txt compressed in " + c.listed + " 150.0%");
        EXPECT_EQ(kelb::test::list_dir(dir.path()), std::vector<std::string>{c.listed});
    }
}

// Depends on the add command: with no file name it has nothing to open.
TEST(KelbRun, AddAloneIsParsedAndFailsToOpen)
{
    temp_dir dir;
    auto r = run_kelb(dir.path(), {"-a"});
    EXPECT_EQ(r.out, " kelbrix: file I/O error\n");
    EXPECT_EQ(r.status, kelb::RC_IO_ERROR);
    EXPECT_TRUE(kelb::test::list_dir(dir.path()).empty());
}

} // namespace

namespace {

// Every class of byte a stored name can hold, as the terminal gets it.
TEST(PrintableName, EscapesControlCharactersOnly)
{
    using namespace std::string_literals;
    struct {
        const char* what;
        std::string name;
        std::string shown;
    } const cases[] = {
        {"ordinary ASCII", "docs/report-1.txt", "docs/report-1.txt"},
        {"blanks and punctuation", " a b~!\\\"", " a b~!\\\""},
        {"C0: escape, bell, newline, carriage return, tab", "\x1b]0;t\x07\n\r\t"s,
         "\\x1b]0;t\\x07\\x0a\\x0d\\x09"},
        {"C0 at both ends", "\x01x\x1f"s, "\\x01x\\x1f"},
        {"DEL", "a\x7f" "b"s, "a\\x7fb"},
        {"C1 as raw bytes", "a\x9b" "2J\x80\x9f"s, "a\\x9b2J\\x80\\x9f"},
        {"C1 as UTF-8 characters", "\xc2\x80\xc2\x9b" "2J\xc2\x9f"s, "\\xc2\\x80\\xc2\\x9b2J\\xc2\\x9f"},
        {"valid UTF-8 kept", "\xc2\xa0\xc3\xa9t\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80"s,
         "\xc2\xa0\xc3\xa9t\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80"s},
        {"bytes above 0x9F that are no UTF-8 kept", "\xa0\xff\xc3"s, "\xa0\xff\xc3"s},
        {"an overlong form is no character", "\xc1\x9b"s, "\xc1\\x9b"},
        {"a cut character leaves its C1 byte escaped", "\xe2\x82"s, "\xe2\\x82"},
        {"a surrogate is no character", "\xed\x9f\xbf\xed\xa0\x80"s, "\xed\x9f\xbf\xed\xa0\\x80"s},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(kelb::cli::printable_name(c.name.c_str()), c.shown);
    }
    EXPECT_EQ(kelb::cli::printable_name(nullptr), "");
}

} // namespace
