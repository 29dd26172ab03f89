// The C interface of include/kelb/kelb.h over the memory jobs (api/jobs.h)
// and the file jobs (api/api.h). This is the library's boundary: arguments
// are checked here, internal result codes become public ones, and no
// exception gets past a function of this file.
#include "kelb/kelb.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

#include "api/api.h"
#include "api/jobs.h"
#include "api/names.h"
#include "platform/byte_io.h"
#include "platform/files.h"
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
    kelb::job_result file; // the texts of the last file job's kelb_file_info
    kelb_progress_fn progress = nullptr;
    void* progress_user = nullptr;
};

struct kelb_expander {
    explicit kelb_expander(int threads) : ctx(kelb::job_options{threads}) {}
    kelb::job_context ctx;
    unsigned long long limit = KELB_DEFAULT_EXPAND_LIMIT;
    std::string stored_name; // of the last buffer restored
    kelb::job_result file;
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
    if (kelb::beyond_max_input(in_len))
        return KELB_IO_ERROR;
    return KELB_OK;
}

int compress_into(kelb_compressor* c, const void* in, size_t in_len, const char* stored_name,
                  int style, void* out, size_t out_cap, size_t* out_len)
{
    kelb::byte_sink sink = kelb::byte_sink::to_buffer(out, out_cap);
    int code = kelb::compress_memory(c->ctx, in, in_len, stored_name, style, sink);
    *out_len = code == kelb::RC_OK ? static_cast<size_t>(sink.written()) : 0;
    return code;
}

// The size of the compressed file of this input, for a caller whose buffer
// was too small: found by compressing again into a buffer that surely fits.
size_t needed_size(kelb_compressor* c, const void* in, size_t in_len, const char* stored_name,
                   int style)
{
    uint64_t bound = kelb::compress_bound(in_len, std::strlen(stored_name));
    if (bound > SIZE_MAX)
        return 0;
    void* scratch = std::malloc(static_cast<size_t>(bound));
    if (scratch == nullptr)
        return 0;
    size_t len = 0;
    if (compress_into(c, in, in_len, stored_name, style, scratch, static_cast<size_t>(bound), &len) !=
        kelb::RC_OK)
        len = 0;
    std::free(scratch);
    return len;
}

// The original length the header of a compressed file announces, read
// from its fixed place (the 4 little-endian bytes behind the magic, the
// style, the name length and the name); false when the bytes do not hold a
// header that far. Only sizes a buffer or a report: the job itself reads
// and checks the whole header.
bool announced_size(const void* in, size_t in_len, uint64_t& size)
{
    const auto* p = static_cast<const unsigned char*>(in);
    if (in_len < 5 || std::memcmp(p, "Kel", 3) != 0)
        return false;
    size_t n = p[4];
    if (n == 0 || n > KELB_MAX_NAME_LEN || in_len < 9 + n)
        return false;
    size = uint64_t{p[5 + n]} | uint64_t{p[6 + n]} << 8 | uint64_t{p[7 + n]} << 16 |
           uint64_t{p[8 + n]} << 24;
    return true;
}

int expand_into(kelb_expander* e, const void* in, size_t in_len, void* out, size_t out_cap,
                size_t* out_len)
{
    kelb::byte_sink sink = kelb::byte_sink::to_buffer(out, out_cap);
    std::string name;
    int code = kelb::expand_memory(e->ctx, in, in_len, sink, &name);
    *out_len = code == kelb::RC_OK ? static_cast<size_t>(sink.written()) : 0;
    if (code == kelb::RC_OK)
        e->stored_name.assign(name.c_str());
    return code;
}

void clear_info(kelb_file_info* info)
{
    if (info != nullptr)
        *info = kelb_file_info{"", "", "", 0, 0, 0.0f, 0};
}

void fill_info(kelb_file_info* info, const kelb::job_result& job, int node)
{
    if (info == nullptr)
        return;
    info->output_name = job.output_name.c_str();
    info->backup_name = job.backup_name.c_str();
    info->stored_name = job.stored_name.c_str();
    info->original_size = job.original_size;
    info->compressed_size = job.compressed_size > 0 ? static_cast<unsigned long long>(job.compressed_size) : 0;
    info->ratio = job.ratio;
    info->node_memory = node;
}

// Runs a file job into the context's record and hands its texts out.
template <class Job>
int file_job(kelb::job_result& record, kelb_file_info* info, Job&& job) noexcept
{
    int code = guarded([&]() -> int {
        record = kelb::job_result{};
        record = job();
        return public_code(record.code);
    });
    if (code != public_code(record.code))
        record = kelb::job_result{}; // it threw: its texts may be half made
    fill_info(info, record, record.node_memory && code == KELB_NO_MEMORY);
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
        int rc = compress_into(c, in, in_len, stored_name, style, out, out_cap, out_len);
        if (rc == kelb::RC_NO_MEMORY && out_cap < kelb::compress_bound(in_len, std::strlen(stored_name)))
            *out_len = needed_size(c, in, in_len, stored_name, style);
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
    uint64_t bound = kelb::compress_bound(in_len, std::strlen(stored_name));
    if (bound > SIZE_MAX)
        return KELB_NO_MEMORY;
    void* buffer = std::malloc(static_cast<size_t>(bound));
    if (buffer == nullptr)
        return KELB_NO_MEMORY;
    size_t len = 0;
    code = guarded([&]() -> int {
        return public_code(
            compress_into(c, in, in_len, stored_name, style, buffer, static_cast<size_t>(bound), &len));
    });
    if (code != KELB_OK) {
        std::free(buffer);
        return code;
    }
    // The bound holds a whole tree more than most files need, and a data
    // section as long as the input.
    if (void* fitted = std::realloc(buffer, len))
        buffer = fitted;
    *out = buffer;
    *out_len = len;
    return KELB_OK;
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
        int rc = expand_into(e, in, in_len, out, out_cap, out_len);
        uint64_t size = 0;
        if (rc == kelb::RC_NO_MEMORY && announced_size(in, in_len, size) &&
            size > out_cap && size <= SIZE_MAX)
            *out_len = static_cast<size_t>(size);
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
        uint64_t size = 0;
        if (!announced_size(in, in_len, size)) {
            // No header to size a buffer by: the job itself says what is
            // wrong, with nowhere to write to.
            size_t none = 0;
            int rc = expand_into(e, in, in_len, nullptr, 0, &none);
            return public_code(rc != kelb::RC_OK ? rc : kelb::RC_FAILED);
        }
        if (size > e->limit || size > SIZE_MAX)
            return KELB_NO_MEMORY;
        size_t cap = static_cast<size_t>(size);
        void* buffer = std::malloc(cap != 0 ? cap : 1);
        if (buffer == nullptr)
            return KELB_NO_MEMORY;
        size_t len = 0;
        int rc = expand_into(e, in, in_len, buffer, cap, &len);
        if (rc != kelb::RC_OK) {
            std::free(buffer);
            return public_code(rc);
        }
        *out = buffer;
        *out_len = len;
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
    return file_job_with_progress(c, info, [&] {
        return kelb::compress_to_file(c->ctx, file_name, out_name != nullptr ? out_name : "", style);
    });
}

int kelb_expand_file(kelb_expander* e, const char* file_name, kelb_file_info* info)
{
    if (e == nullptr || file_name == nullptr) {
        clear_info(info);
        return KELB_BAD_ARGS;
    }
    return file_job_with_progress(e, info, [&] { return kelb::expand_to_file(e->ctx, file_name); });
}

int kelb_read_info(kelb_expander* e, const char* file_name, kelb_file_info* info)
{
    if (e == nullptr || file_name == nullptr) {
        clear_info(info);
        return KELB_BAD_ARGS;
    }
    return file_job(e->file, info, [&] { return kelb::read_info(file_name); });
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
