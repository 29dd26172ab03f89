// The list command: the stored original name of a compressed file and the
// file's length as a percentage of the original's. Reads the header only.
#include "view.h"

#include <cassert>
#include <cstdio>
#include <cstring>

#include "header.h"
#include "result.h"
#include "api/names.h"
#include "cli.h"
#include "platform/files.h"
#include "platform/fs.h"

namespace kelb {

int view_file(const char* file_name)
{
    char stored_name[MAX_FNAME_LEN + 1];
    std::memset(stored_name, 0, sizeof stored_name);

    // A pipe or a terminal is refused rather than waited for.
    stream_file in;
    input_facts facts;
    if (open_input(file_name, in, facts) != RC_OK)
        return RC_IO_ERROR;
    FILE* stream = in.get();

    // On a failure the stream is only read from, so closing it loses
    // nothing and the code to report stays the failure's.
    file_header header{};
    int rc = read_header(stream, header);
    if (rc != RC_OK) {
        in.close();
        return rc;
    }
    int64_t compressed_len = file_size(stream);
    if (compressed_len < 0) {
        in.close();
        return RC_IO_ERROR;
    }
    float ratio = compression_ratio(compressed_len, header.size);

    size_t dest_flen = header.n;
    assert(dest_flen <= MAX_FNAME_LEN);
    std::memcpy(stored_name, header.name, dest_flen);
    stored_name[dest_flen] = '\0';

    std::fputc('\n', stdout);
    // The stored name comes from the file, not from the user: it must not
    // drive the terminal.
    std::printf(info_formats[3], printable_name(stored_name).c_str(), file_name,
                static_cast<double>(ratio));

    if (in.close() != 0)
        return RC_IO_ERROR;
    return RC_OK;
}

} // namespace kelb
