// The entry point: parse the arguments, run exactly one command, report a
// non-zero result and hand it back as the exit status. Also the help screen.
#include "kelb.h"

#include <cassert>
#include <cstdio>
#include <cstring>

#include <kelb/kelb.h>

#include "cli.h"
#include "compress.h"
#include "expand.h"
#include "progress_line.h"
#include "view.h"

#if defined(_WIN32)
#include <fcntl.h>
#include <io.h>
#endif

namespace kelb::cli {

int print_usage()
{
    std::fputc('\n', stdout);
    std::printf("Kelbrix Project  Version %s", KELB_VERSION);
    std::fputc('\n', stdout);
    std::fputs("\n Syntax: kelb [switch...]", stdout);
    std::fputc('\n', stdout);
    std::fputs("\n Switch is one of the following:", stdout);
    std::fputc('\n', stdout);
    std::fputs("\n add    : -a [-o <compressed file-name>] <original file-name> [-sN]", stdout);
    std::fputs("\n extract: -e <compressed file-name>", stdout);
    std::fputs("\n list   : -v <compressed file-name>", stdout);
    std::fputs("\n help   : -? this help screen", stdout);
    std::fputc('\n', stdout);
    std::fputs("\n where N designates the tree-style: 1=MAX_SIZE, 2=SAVED_SIZE, 3=AUTO_SIZE", stdout);
    std::fputc('\n', stdout);
    return KELB_OK;
}

namespace {

void print_result(int rc)
{
    std::printf(" kelbrix: %s\n", kelb_result_message(rc));
}

} // namespace

} // namespace kelb::cli

int main(int argc, char** argv)
{
    using namespace kelb::cli;

    // An interrupted command leaves no temporary file behind, nor its
    // progress line on the terminal; only a terminal shows one.
    kelb_install_interrupt_cleanup();
    if (stderr_is_terminal())
        erase_progress_on_interrupt();

    // Every message is the same bytes on every host: one "\n" is one byte.
    // (POSIX streams make no difference between text and binary.)
#if defined(_WIN32)
    _setmode(_fileno(stdin), _O_BINARY);
    _setmode(_fileno(stdout), _O_BINARY);
    _setmode(_fileno(stderr), _O_BINARY);
#endif

    int command = 0;
    int style = 0;
    char file_name[MAX_FNAME_LEN + 1];
    char out_name[MAX_FNAME_LEN + 1];
    std::memset(file_name, 0, sizeof file_name);
    std::memset(out_name, 0, sizeof out_name);

    int rc = parse_args(argc, argv, command, style, file_name, out_name);
    if (rc != KELB_OK) {
        messages_only_from_here();
        print_result(rc);
        if (rc == KELB_BAD_ARGS)
            print_usage();
        return rc;
    }

    // A successful parse always sets one of the four commands.
    assert(command >= CMD_ADD && command <= CMD_HELP);
    reason_note note;
    switch (command) {
    case CMD_ADD: rc = compress_file(file_name, out_name, style, note); break;
    case CMD_EXTRACT: rc = expand_file(file_name, note); break;
    case CMD_VIEW: rc = view_file(file_name, note); break;
    default:
        messages_only_from_here();
        rc = print_usage();
        break;
    }

    // The commands return only the codes of the table; anything else would
    // index past it.
    if (rc != KELB_OK)
        print_result(rc >= KELB_OK && rc <= KELB_FAILED ? rc : KELB_FAILED);
    print_reason(rc, note);
    return rc;
}
