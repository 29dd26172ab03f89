// The internal C++ functions of api/api.h. The file jobs run on the
// commands' non-printing cores with the caller's context; the forms without
// one, and the buffer jobs (the memory jobs), make a context for each call.
#include "api/api.h"

#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <utility>

#include "format.h"
#include "header.h"
#include "result.h"
#include "api/compress_job.h"
#include "api/expand_job.h"
#include "api/jobs.h"
#include "api/names.h"
#include "platform/files.h"
#include "platform/fs.h"
#include "platform/io.h"

namespace kelb {

// The results below carry RC_ values without translation, while callers compare them with the rc
// constants of api.h. A renumbering on one side has to stop the build, or ok() and those
// comparisons would misread results.
static_assert(rc::OK == RC_OK && rc::BAD_ARGS == RC_BAD_ARGS && rc::BAD_FORMAT == RC_BAD_FORMAT &&
              rc::NO_MEMORY == RC_NO_MEMORY && rc::IO_ERROR == RC_IO_ERROR &&
              rc::FAILED == RC_FAILED);
// A style reaches valid_style and the jobs as the plain number the caller gave, so both sets of
// constants must agree.
static_assert(tree_style::MAX_SIZE == MAX_SIZE && tree_style::SAVED_SIZE == SAVED_SIZE &&
              tree_style::AUTO_SIZE == AUTO_SIZE);
static_assert(MAX_NAME_LEN == MAX_FNAME_LEN);
static_assert(EXPAND_BUFFER_LIMIT == DEFAULT_EXPAND_LIMIT);

namespace {

// The jobs take the name through c_str(), which ends at the first zero byte: a string of "a", a
// zero byte and "b" would open the file "a". Such a name is refused before it can designate
// another file.
bool valid_path(const std::string& name)
{
    return !name.empty() && name.find('\0') == std::string::npos;
}

job_result failure(int code)
{
    job_result result;
    result.code = code;
    return result;
}

} // namespace

job_result compress_to_file(job_context& ctx, const std::string& file_name,
                            const std::string& out_name, int style) noexcept
{
    // An empty out_name must pass, since it asks the job to derive the output's name, so
    // valid_path does not fit here. An empty file_name passes too and is left to the job.
    if (file_name.find('\0') != std::string::npos || out_name.find('\0') != std::string::npos ||
        !valid_style(style))
        return failure(RC_BAD_ARGS);
    try {
        compress_info info;
        job_result result;
        int code = compress_quiet(ctx, file_name.c_str(), out_name.c_str(), style, info);
        result.code = public_code(code);
        // Read from the internal code, because the public one no longer tells a missing tree node
        // from other shortages of memory.
        result.node_memory = code == RC_NO_NODE_MEMORY;
        if (result.code != RC_OK)
            return result;
        result.stored_name = file_name;
        result.original_size = info.original_len;
        result.compressed_size = info.compressed_len;
        result.ratio = info.ratio;
        result.output_name = std::move(info.output_name);
        return result;
    } catch (const std::bad_alloc&) {
        return failure(RC_NO_MEMORY);
    }
}

job_result compress_to_file(const std::string& file_name, const std::string& out_name,
                            int style) noexcept
{
    // Making the context can itself run out of memory, so it stands inside the try. The inner call
    // turns its own failures into a result.
    try {
        job_context ctx;
        return compress_to_file(ctx, file_name, out_name, style);
    } catch (const std::bad_alloc&) {
        return failure(RC_NO_MEMORY);
    }
}

job_result expand_to_file(job_context& ctx, const std::string& file_name) noexcept
{
    if (!valid_path(file_name))
        return failure(RC_BAD_ARGS);
    try {
        expand_info info;
        job_result result;
        int code = expand_quiet(ctx, file_name.c_str(), info);
        result.code = public_code(code);
        result.node_memory = code == RC_NO_NODE_MEMORY;
        // A backup made before a later failure is still reported.
        result.backup_name = std::move(info.backup_name);
        // After a failure output_name stays empty, so a caller cannot take an unfinished output
        // for a restored file.
        if (result.code == RC_OK)
            result.output_name = std::move(info.output_name);
        return result;
    } catch (const std::bad_alloc&) {
        return failure(RC_NO_MEMORY);
    }
}

job_result expand_to_file(const std::string& file_name) noexcept
{
    try {
        job_context ctx;
        return expand_to_file(ctx, file_name);
    } catch (const std::bad_alloc&) {
        return failure(RC_NO_MEMORY);
    }
}

job_result read_info(const std::string& file_name) noexcept
{
    if (!valid_path(file_name))
        return failure(RC_BAD_ARGS);
    try {
        // A pipe or a terminal is refused rather than waited for.
        input_file in;
        if (open_input(file_name.c_str(), in) != RC_OK)
            return failure(RC_IO_ERROR);
        uint8_t bytes[MAX_HEADER_LEN];
        int read_error = 0;
        // A file shorter than MAX_HEADER_LEN is no error at this point: got is then smaller than
        // the array, and read_header_from judges the header by those bytes alone.
        const size_t got = read_at_all(in.fd(), bytes, sizeof bytes, 0, read_error);
        if (read_error != 0)
            return failure(RC_IO_ERROR);
        file_header header{};
        size_t header_len = 0;
        int code = read_header_from(bytes, got, header, header_len);
        if (code != RC_OK)
            return failure(code);
        const int64_t len = static_cast<int64_t>(in.length());
        job_result result;
        // The length is given, so a zero byte inside the stored name is kept.
        result.stored_name.assign(header.name, header.n);
        result.original_size = header.size;
        result.compressed_size = len;
        // The compressed length comes first: 50 bytes for an original of 200 give 25.
        result.ratio = compression_ratio(len, header.size);
        // The header has been read in full: a failing close still leaves
        // everything the listing shows, and the command prints it first.
        if (in.close() != 0)
            result.code = RC_IO_ERROR;
        return result;
    } catch (const std::bad_alloc&) {
        return failure(RC_NO_MEMORY);
    }
}

int compress_buffer(const void* data, size_t len, const std::string& stored_name,
                    std::vector<unsigned char>& out, int style) noexcept
{
    byte_sink sink = byte_sink::to_vector(out, UINT64_MAX);
    int code;
    try {
        job_context ctx;
        code = compress_memory(ctx, data, len, stored_name, style, sink);
    } catch (const std::bad_alloc&) {
        code = RC_NO_MEMORY;
    }
    // Whatever the job had written before it failed is dropped, so a truncated file cannot be used
    // by mistake.
    if (code != RC_OK)
        out.clear();
    return code;
}

int expand_buffer(const void* data, size_t len, std::vector<unsigned char>& out,
                  std::string* stored_name, uint64_t max_len) noexcept
{
    byte_sink sink = byte_sink::to_vector(out, max_len);
    int code;
    try {
        job_context ctx;
        code = expand_memory(ctx, data, len, sink, stored_name);
    } catch (const std::bad_alloc&) {
        code = RC_NO_MEMORY;
    }
    // This drops the bytes alone; stored_name is not reset here, so its text means something only
    // after RC_OK.
    if (code != RC_OK)
        out.clear();
    return code;
}

} // namespace kelb
