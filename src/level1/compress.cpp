// The add command: compresses one file and reports the ratio.
#include "compress.h"

#include <cstdio>

#include "api/compress_job.h"
#include "cli.h"
#include "result.h"

namespace kelb {

int compress_file(const char* file_name, const char* out_name, int style)
{
    compress_info info;
    int rc = compress_quiet(file_name, out_name, style, info);
    if (rc == RC_NO_NODE_MEMORY)
        fatal_error("insufficient memory.", 5);
    if (rc != RC_OK)
        return rc;
    std::fputc('\n', stdout);
    std::printf(info_formats[0], file_name != nullptr ? file_name : "",
                info.output_name.c_str(), static_cast<double>(info.ratio));
    return RC_OK;
}

} // namespace kelb
