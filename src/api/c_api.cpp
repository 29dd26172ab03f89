// The C interface of include/kelb/kelb.h over the memory jobs (api/jobs.h)
// and the file jobs (api/compress_job.h, api/expand_job.h). This is the
// library's boundary: the pointers a job cannot take are refused here,
// internal result codes become public ones, and no exception gets past a
// function of this file.
#include "kelb/kelb.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

#include "api/compress_job.h"
#include "api/expand_job.h"
#include "api/jobs.h"
#include "api/names.h"
#include "header.h"
#include "platform/byte_io.h"
#include "platform/fs.h"
#include "platform/progress.h"
#include "result.h"

namespace {
// The public codes and styles are the internal ones, so they pass through.
constexpr bool same(int a, int b)
{
    return a == b;
}
} // namespace
static_assert(same(KELB_OK, kelb::RC_OK) && same(KELB_BAD_ARGS, kelb::RC_BAD_ARGS) &&
              same(KELB_BAD_FORMAT, kelb::RC_BAD_FORMAT) && same(KELB_NO_MEMORY, kelb::RC_NO_MEMORY) &&
              same(KELB_IO_ERROR, kelb::RC_IO_ERROR) && same(KELB_FAILED, kelb::RC_FAILED));
static_assert(same(KELB_STYLE_DEFAULT, 0) && same(KELB_STYLE_MAX_SIZE, kelb::MAX_SIZE) &&
              same(KELB_STYLE_SAVED_SIZE, kelb::SAVED_SIZE) &&
              same(KELB_STYLE_AUTO_SIZE, kelb::AUTO_SIZE));
static_assert(KELB_MAX_NAME_LEN == kelb::MAX_FNAME_LEN);

struct kelb_compressor {
    explicit kelb_compressor(int threads) : ctx(kelb::job_options{threads}) {}
    kelb::job_context ctx;
    kelb::job_report file; // the texts of the last file job's kelb_file_info
    kelb_progress_fn progress = nullptr;
    void* progress_user = nullptr;
};

struct kelb_expander {
    explicit kelb_expander(int threads) : ctx(kelb::job_options{threads}) {}
    kelb::job_context ctx;
    unsigned long long limit = KELB_DEFAULT_EXPAND_LIMIT;
    std::string stored_name; // of the last buffer restored
    kelb::job_report file;
    kelb_progress_fn progress = nullptr;
    void* progress_user = nullptr;
};

namespace {

#define KELB_STRINGIFY_(x) #x
#define KELB_STRINGIFY(x) KELB_STRINGIFY_(x)
constexpr const char* VERSION_TEXT = KELB_STRINGIFY(KELB_VERSION_MAJOR) "." KELB_STRINGIFY(
    KELB_VERSION_MINOR) "." KELB_STRINGIFY(KELB_VERSION_PATCH);

// An internal result as a public one; nothing outside the table leaves.
int public_code(int code)
{
    code = kelb::public_code(code);
    return code >= KELB_OK && code <= KELB_FAILED ? code : KELB_FAILED;
}

// Runs job, turning anything it throws into a result.
template <class Job>
int guarded(Job&& job) noexcept
{
    try {
        return job();
    } catch (const std::bad_alloc&) {
        return KELB_NO_MEMORY;
    } catch (...) {
        return KELB_FAILED;
    }
}

template <class Context>
Context* create(int threads) noexcept
{
    if (threads < 0)
        return nullptr;
    try {
        return new Context(threads);
    } catch (...) {
        return nullptr;
    }
}

// The checks every buffer compression makes before any work.
int check_compress_args(const kelb_compressor* c, const void* in, size_t in_len,
                        const char* stored_name, int style)
{
    if (c == nullptr || (in == nullptr && in_len != 0) || stored_name == nullptr ||
        !kelb::valid_style(style))
        return KELB_BAD_ARGS;
    size_t name_len = std::strlen(stored_name);
    if (name_len == 0 || name_len > KELB_MAX_NAME_LEN)
        return KELB_BAD_ARGS;
    if (in_len > KELB_MAX_INPUT_LEN)
        return KELB_IO_ERROR;
    return KELB_OK;
}

// The compressed file into sink; needed receives its length once known.
int compress_into(kelb_compressor* c, const void* in, size_t in_len, const char* stored_name,
                  int style, kelb::byte_sink& sink, uint64_t& needed)
{
    needed = 0;
    return kelb::compress_memory(c->ctx, in, in_len, stored_name, style, sink, &needed);
}

// The restored bytes into sink, and on success the stored name as held
// (up to a zero byte) for kelb_expander_stored_name.
int expand_into(kelb_expander* e, const void* in, size_t in_len, kelb::byte_sink& sink,
                uint64_t& announced)
{
    announced = 0;
    std::string name;
    int code = kelb::expand_memory(e->ctx, in, in_len, sink, &name, &announced);
    if (code == kelb::RC_OK)
        e->stored_name.assign(name.c_str());
    return code;
}

void clear_info(kelb_file_info* info)
{
    if (info != nullptr)
        *info = kelb_file_info{"", "", "", 0, 0, 0.0f, 0};
}

void fill_info(kelb_file_info* info, const kelb::job_report& report, int node)
{
    if (info == nullptr)
        return;
    info->output_name = report.output_name.c_str();
    info->backup_name = report.backup_name.c_str();
    info->stored_name = report.stored_name.c_str();
    info->original_size = report.original_size;
    info->compressed_size = report.compressed_size;
    info->ratio = report.ratio;
    info->node_memory = node;
}

// Runs a file job into the context's record and hands its texts out.
template <class Job>
int file_job(kelb::job_report& record, kelb_file_info* info, Job&& job) noexcept
{
    bool node_memory = false;
    bool threw = true;
    int code = guarded([&]() -> int {
        record = kelb::job_report{};
        const int rc = job(record);
        node_memory = rc == kelb::RC_NO_NODE_MEMORY;
        threw = false;
        return public_code(rc);
    });
    if (threw)
        record = kelb::job_report{}; // its texts may be half made
    fill_info(info, record, node_memory && code == KELB_NO_MEMORY);
    return code;
}

// A file job with the context's progress callback, when it has one: the
// meter lives on this thread for the job, and a job that succeeds ends
// with done == total.
template <class Context, class Job>
int file_job_with_progress(Context* ctx, kelb_file_info* info, Job&& job) noexcept
{
    if (ctx->progress == nullptr)
        return file_job(ctx->file, info, job);
    kelb::progress_meter meter(ctx->progress, ctx->progress_user);
    int code;
    {
        kelb::progress_scope scope(&meter);
        code = file_job(ctx->file, info, job);
    }
    if (code == KELB_OK)
        meter.finish();
    return code;
}

} // namespace

extern "C" {

const char* kelb_version_string(void)
{
    return VERSION_TEXT;
}

unsigned kelb_version_number(void)
{
    return KELB_VERSION_NUMBER;
}

const char* kelb_result_message(int code)
{
    return kelb::result_text(code);
}

kelb_compressor* kelb_compressor_create(int threads)
{
    return create<kelb_compressor>(threads);
}

void kelb_compressor_free(kelb_compressor* c)
{
    delete c;
}

kelb_expander* kelb_expander_create(int threads)
{
    return create<kelb_expander>(threads);
}

void kelb_expander_free(kelb_expander* e)
{
    delete e;
}

void kelb_expander_set_limit(kelb_expander* e, unsigned long long max_len)
{
    if (e != nullptr)
        e->limit = max_len;
}

unsigned long long kelb_expander_limit(const kelb_expander* e)
{
    return e != nullptr ? e->limit : 0;
}

void kelb_compressor_set_progress(kelb_compressor* c, kelb_progress_fn fn, void* user)
{
    if (c != nullptr) {
        c->progress = fn;
        c->progress_user = user;
    }
}

void kelb_expander_set_progress(kelb_expander* e, kelb_progress_fn fn, void* user)
{
    if (e != nullptr) {
        e->progress = fn;
        e->progress_user = user;
    }
}

void kelb_free(void* p)
{
    std::free(p);
}

unsigned long long kelb_compress_bound(unsigned long long len, size_t name_len)
{
    if (len > KELB_MAX_INPUT_LEN || name_len == 0 || name_len > KELB_MAX_NAME_LEN)
        return 0;
    return kelb::compress_bound(len, name_len);
}

int kelb_compress(kelb_compressor* c, const void* in, size_t in_len, const char* stored_name,
                  int style, void* out, size_t out_cap, size_t* out_len)
{
    if (out_len == nullptr || (out == nullptr && out_cap != 0))
        return KELB_BAD_ARGS;
    *out_len = 0;
    int code = check_compress_args(c, in, in_len, stored_name, style);
    if (code != KELB_OK)
        return code;
    return guarded([&]() -> int {
        kelb::byte_sink sink = kelb::byte_sink::to_buffer(out, out_cap);
        uint64_t needed = 0;
        const int rc = compress_into(c, in, in_len, stored_name, style, sink, needed);
        if (rc == kelb::RC_OK)
            *out_len = static_cast<size_t>(sink.written());
        else if (rc == kelb::RC_NO_MEMORY && needed > out_cap && needed <= SIZE_MAX)
            *out_len = static_cast<size_t>(needed);
        return public_code(rc);
    });
}

int kelb_compress_alloc(kelb_compressor* c, const void* in, size_t in_len, const char* stored_name,
                        int style, void** out, size_t* out_len)
{
    if (out == nullptr || out_len == nullptr)
        return KELB_BAD_ARGS;
    *out = nullptr;
    *out_len = 0;
    int code = check_compress_args(c, in, in_len, stored_name, style);
    if (code != KELB_OK)
        return code;
    return guarded([&]() -> int {
        // The job reserves exactly the file's length, known from the counts.
        kelb::byte_sink sink = kelb::byte_sink::to_block(SIZE_MAX);
        uint64_t needed = 0;
        const int rc = compress_into(c, in, in_len, stored_name, style, sink, needed);
        if (rc != kelb::RC_OK)
            return public_code(rc);
        *out_len = static_cast<size_t>(sink.written());
        *out = sink.take_block();
        return KELB_OK;
    });
}

int kelb_expand(kelb_expander* e, const void* in, size_t in_len, void* out, size_t out_cap,
                size_t* out_len)
{
    if (out_len == nullptr)
        return KELB_BAD_ARGS;
    *out_len = 0;
    if (e == nullptr || (in == nullptr && in_len != 0) || (out == nullptr && out_cap != 0))
        return KELB_BAD_ARGS;
    return guarded([&]() -> int {
        kelb::byte_sink sink = kelb::byte_sink::to_buffer(out, out_cap);
        uint64_t announced = 0;
        const int rc = expand_into(e, in, in_len, sink, announced);
        if (rc == kelb::RC_OK)
            *out_len = static_cast<size_t>(sink.written());
        else if (rc == kelb::RC_NO_MEMORY && announced > out_cap && announced <= SIZE_MAX)
            *out_len = static_cast<size_t>(announced);
        return public_code(rc);
    });
}

int kelb_expand_alloc(kelb_expander* e, const void* in, size_t in_len, void** out, size_t* out_len)
{
    if (out == nullptr || out_len == nullptr)
        return KELB_BAD_ARGS;
    *out = nullptr;
    *out_len = 0;
    if (e == nullptr || (in == nullptr && in_len != 0))
        return KELB_BAD_ARGS;
    return guarded([&]() -> int {
        // A claim above the limit is refused as soon as the header's length
        // field shows it, whatever follows; a file within it gets a block
        // of exactly its length once header and tree are read.
        kelb::file_header header{};
        size_t taken = 0;
        (void)kelb::read_header_from(static_cast<const uint8_t*>(in), in_len, header, taken);
        const uint64_t limit = std::min<unsigned long long>(e->limit, SIZE_MAX);
        if (kelb::header_holds_size(header, taken) && header.size > limit)
            return KELB_NO_MEMORY;
        kelb::byte_sink sink = kelb::byte_sink::to_block(limit);
        uint64_t announced = 0;
        const int rc = expand_into(e, in, in_len, sink, announced);
        if (rc != kelb::RC_OK)
            return public_code(rc);
        *out_len = static_cast<size_t>(sink.written());
        *out = sink.take_block();
        return KELB_OK;
    });
}

const char* kelb_expander_stored_name(const kelb_expander* e)
{
    return e != nullptr ? e->stored_name.c_str() : "";
}

int kelb_compress_file(kelb_compressor* c, const char* file_name, const char* out_name, int style,
                       kelb_file_info* info)
{
    if (c == nullptr || file_name == nullptr) {
        clear_info(info);
        return KELB_BAD_ARGS;
    }
    return file_job_with_progress(c, info, [&](kelb::job_report& report) {
        return kelb::compress_quiet(c->ctx, file_name, out_name, style, report);
    });
}

int kelb_expand_file(kelb_expander* e, const char* file_name, kelb_file_info* info)
{
    if (e == nullptr || file_name == nullptr) {
        clear_info(info);
        return KELB_BAD_ARGS;
    }
    return file_job_with_progress(
        e, info, [&](kelb::job_report& report) { return kelb::expand_quiet(e->ctx, file_name, report); });
}

int kelb_read_info(kelb_expander* e, const char* file_name, kelb_file_info* info)
{
    if (e == nullptr || file_name == nullptr) {
        clear_info(info);
        return KELB_BAD_ARGS;
    }
    return file_job(e->file, info,
                    [&](kelb::job_report& report) { return kelb::read_info_quiet(file_name, report); });
}

} // extern "C"

extern "C" void kelb_install_interrupt_cleanup(void)
{
    kelb::install_interrupt_cleanup();
}

extern "C" void kelb_remove_unfinished_outputs(void)
{
    kelb::remove_unfinished_outputs();
}
