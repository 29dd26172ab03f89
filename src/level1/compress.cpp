// The add command: compresses one file and reports the ratio.
#include "compress.h"

#include <cstdio>

#include <kelb/kelb.h>

#include "cli.h"
#include "progress_line.h"

namespace kelb::cli {

int compress_file(const char* file_name, const char* out_name, int style)
{
    kelb_compressor* compressor = kelb_compressor_create(0);
    if (compressor == nullptr)
        return KELB_NO_MEMORY;
    // Both passes over the input count: twice its length in all.
    progress_line progress(file_name, 2, 2 * PROGRESS_MIN_INPUT);
    if (progress.wanted())
        kelb_compressor_set_progress(compressor, progress_line::report, &progress);
    kelb_file_info info;
    int rc = kelb_compress_file(compressor, file_name, out_name, style, &info);
    progress.erase();
    if (rc == KELB_NO_MEMORY && info.node_memory)
        fatal_node_memory();
    if (rc == KELB_OK) {
        std::fputc('\n', stdout);
        std::printf(info_formats[0], file_name != nullptr ? file_name : "", info.output_name,
                    static_cast<double>(info.ratio));
    }
    kelb_compressor_free(compressor);
    return rc;
}

} // namespace kelb::cli
