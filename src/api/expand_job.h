// The extract and list jobs: restore the original file under its stored
// name, moving an existing file of that name aside, or read a compressed
// file's header, without printing.
#pragma once

namespace kelb {

class job_context;
class progress_meter;
struct job_report;
struct output_place;

// The -e command without printing. The stored name's safe form (a leading
// '/' and every "." and ".." component dropped) is the output, relative to
// the current folder, whose folders are entered without following links and
// never made. The restored file is written under a temporary name and takes
// the stored name only when complete; an existing file moves to its backup
// name right before. On a failure nothing under either name has changed
// (report.backup_name is set only when a backup was made, in the rare case
// that the last rename fails too). The decoding runs on the threads ctx
// allows; meter, when given, is told what it reads (the compressed file's
// length in all). Returns a result code, its cause in ctx.why(); report gets
// the output's name on RC_OK. place, when given, says under which folder
// the safe name is resolved (the walk of its folders starts there) and
// whether an existing file may be replaced (RC_EXISTS when not); without
// backup an existing file is replaced by the complete one, not moved aside.
int expand_quiet(job_context& ctx, const char* file_name, job_report& report,
                 progress_meter* meter = nullptr, const output_place* place = nullptr, bool backup = true);

// The -v command without the message: reads only the header and the file's
// length into report (stored name, both lengths, the ratio). When only
// closing the file fails, the result is RC_IO_ERROR with report filled.
// The cause of a failure goes to ctx.why().
int read_info_quiet(job_context& ctx, const char* file_name, job_report& report);

} // namespace kelb
