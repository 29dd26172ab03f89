// The compress job: one file into one compressed file, without printing.
#pragma once

namespace kelb {

class job_context;
class progress_meter;
struct job_report;
struct output_place;

// The -a command without printing: file_name (at most MAX_FNAME_LEN bytes,
// stored in the header exactly as given) is compressed into out_name, or,
// when out_name is empty, into the name derived from file_name. style is 0
// (SAVED_SIZE) to 3. An input that cannot be opened, is no file, holds 4 GiB
// or more, or is the output itself, is refused before the output is
// touched; the output is written under a temporary name and takes its own
// only when whole. The counting and the encoding run on the threads ctx
// allows; meter, when given, is told what they read (twice the input's
// length in all). Returns a result code, its cause in ctx.why(); report gets
// the output's name, the stored name, both lengths and the ratio on RC_OK.
// place, when given, says where the output's name is resolved and whether
// it may replace an existing file (RC_EXISTS when not).
int compress_quiet(job_context& ctx, const char* file_name, const char* out_name, int style,
                   job_report& report, progress_meter* meter = nullptr, const output_place* place = nullptr);

} // namespace kelb
