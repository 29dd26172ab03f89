// The entry point: parse the arguments, run exactly one command, report a
// non-zero result and hand it back as the exit status. Also the help screen.
#include "kelb.h"

#include <cassert>
#include <cstdio>
#include <cstring>

#include "result.h"
#include "cli.h"
#include "compress.h"
#include "expand.h"
#include "view.h"
#include "platform/host_io.h"

namespace kelb {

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
    return RC_OK;
}

namespace {

void print_result(int rc)
{
    std::printf(" kelbrix: %s\n", rc_messages[rc]);
}

} // namespace

} // namespace kelb

int main(int argc, char** argv)
{
    using namespace kelb;

    // Every message is the same bytes on every host: one "\n" is one byte.
    binary_standard_streams();

    int command = 0;
    int style = 0;
    char file_name[MAX_FNAME_LEN + 1];
    char out_name[MAX_FNAME_LEN + 1];
    std::memset(file_name, 0, sizeof file_name);
    std::memset(out_name, 0, sizeof out_name);

    int rc = parse_args(argc, argv, command, style, file_name, out_name);
    if (rc != RC_OK) {
        print_result(rc);
        if (rc == RC_BAD_ARGS)
            print_usage();
        return rc;
    }

    // A successful parse always sets one of the four commands.
    assert(command >= CMD_ADD && command <= CMD_HELP);
    switch (command) {
    case CMD_ADD: rc = compress_file(file_name, out_name, style); break;
    case CMD_EXTRACT: rc = expand_file(file_name); break;
    case CMD_VIEW: rc = view_file(file_name); break;
    default: rc = print_usage(); break;
    }

    // The commands return only the codes of the table; anything else would
    // index past it.
    if (rc != RC_OK)
        print_result(rc >= RC_OK && rc <= RC_FAILED ? rc : RC_FAILED);
    return rc;
}
