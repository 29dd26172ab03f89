// The add command: compresses one file and reports the ratio.
#include "compress.h"

#include <cstdio>

#include <kelb/kelb.h>

#include "cli.h"
#include "progress_line.h"

namespace kelb::cli {

// Runs one library job, with progress attached before the call and its line erased before anything
// is printed. Failures print no result here; the code goes back for the caller to report.
int compress_file(const char* file_name, const char* out_name, int style, reason_note& note)
{
    kelb_compressor* compressor = kelb_compressor_create(0);
    if (compressor == nullptr) {
        note = {"", "not enough memory"};
        return KELB_NO_MEMORY;
    }
    // Both passes over the input count: twice its length in all.
    progress_line progress(file_name, 2, 2 * PROGRESS_MIN_INPUT);
    if (progress.wanted())
        kelb_compressor_set_progress(compressor, progress_line::report, &progress);
    kelb_file_info info;
    int rc = kelb_compress_file(compressor, file_name, out_name, style, &info);
    progress.erase();
    messages_only_from_here();
    // Does not return: the process exits with status 5, so neither the note nor the result line
    // follows.
    if (rc == KELB_NO_MEMORY && info.node_memory)
        fatal_node_memory();
    // Taken before the compressor is freed; the note keeps its own string copies and so outlives
    // the record.
    note = note_of(rc, kelb_compressor_last_error(compressor));
    if (rc == KELB_OK) {
        std::fputc('\n', stdout);
        std::printf(info_formats[0], printable_name(file_name).c_str(), printable_name(info.output_name).c_str(),
                    static_cast<double>(info.ratio));
    }
    kelb_compressor_free(compressor);
    return rc;
}

} // namespace kelb::cli
