// The C interface of include/kelb/kelb.h over the memory jobs (api/jobs.h)
// and the file jobs (api/compress_job.h, api/expand_job.h). This is the
// library's boundary: the pointers a job cannot take are refused here,
// internal result codes become public ones, every call on a context leaves
// its kelb_error, and no exception gets past a function of this file.
#include "kelb/kelb.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

#include "cause.h"
#include "format.h"
#include "header.h"
#include "result.h"
#include "api/compress_job.h"
#include "api/error_record.h"
#include "api/expand_job.h"
#include "api/in_use.h"
#include "api/jobs.h"
#include "api/names.h"
#include "api/stream_jobs.h"
#include "platform/byte_io.h"
#include "platform/files.h"
#include "platform/fs.h"
#include "platform/progress.h"

namespace {
// The public codes and styles are the internal ones, so they pass through.
constexpr bool same(int a, int b)
{
    // Both arguments arrive as int, so the asserts below compare plain values whatever types the
    // two headers give their constants.
    return a == b;
}
} // namespace
// The functions below mix both sets: file_job compares with RC_ values, while guarded and refuse
// give KELB_ values to kelb::fail. Different numbers would turn one result into another.
static_assert(same(KELB_OK, kelb::RC_OK) && same(KELB_BAD_ARGS, kelb::RC_BAD_ARGS) &&
              same(KELB_BAD_FORMAT, kelb::RC_BAD_FORMAT) && same(KELB_NO_MEMORY, kelb::RC_NO_MEMORY) &&
              same(KELB_IO_ERROR, kelb::RC_IO_ERROR) && same(KELB_FAILED, kelb::RC_FAILED) &&
              same(KELB_EXISTS, kelb::RC_EXISTS) && same(KELB_CANCELLED, kelb::RC_CANCELLED));
// The caller's style goes to the jobs as it is, with no table in between.
static_assert(same(KELB_STYLE_DEFAULT, 0) && same(KELB_STYLE_MAX_SIZE, kelb::MAX_SIZE) &&
              same(KELB_STYLE_SAVED_SIZE, kelb::SAVED_SIZE) &&
              same(KELB_STYLE_AUTO_SIZE, kelb::AUTO_SIZE));
// kelb_compress_bound and check_stored test against the public limits. A smaller public limit
// would refuse lengths the format can take, and a larger one would let lengths through that it
// cannot.
static_assert(KELB_MAX_NAME_LEN == kelb::MAX_FNAME_LEN && KELB_MAX_INPUT_LEN == kelb::MAX_INPUT_LEN);

// A handle of the C interface. busy guards the rest while a call runs, ctx carries the settings
// and the cause being filled, and file owns the texts a kelb_file_info points to, so those texts
// end with the handle at the latest.
struct kelb_compressor {
    explicit kelb_compressor(int threads) : ctx(kelb::job_options{threads}) {}
    kelb::in_use busy;
    kelb::job_context ctx;
    kelb::job_report file; // the texts of the last file job's kelb_file_info
    kelb::error_record error;
    // At most one of the two functions is set, because set_progress writes both and its callers
    // pass nullptr for one of them. progress_user serves whichever is set.
    kelb_progress_fn progress = nullptr;
    kelb_progress_cancel_fn progress_cancel = nullptr;
    void* progress_user = nullptr;
};

// Built like kelb_compressor, but with an expansion limit from the start, so that an expander
// whose caller sets none still refuses oversized claims in kelb_expand_alloc.
struct kelb_expander {
    explicit kelb_expander(int threads) : ctx(kelb::job_options{threads, KELB_DEFAULT_EXPAND_LIMIT}) {}
    kelb::in_use busy;
    kelb::job_context ctx;
    // Replaced only by a buffer expansion that succeeds. File jobs give their stored name through
    // file instead, and kelb_read_header writes it to the caller's record.
    std::string stored_name; // of the last buffer restored
    kelb::job_report file;
    kelb::error_record error;
    kelb_progress_fn progress = nullptr;
    kelb_progress_cancel_fn progress_cancel = nullptr;
    void* progress_user = nullptr;
};

namespace {

// Two steps are needed because # takes its argument unexpanded. Used directly on
// KELB_VERSION_MAJOR, the inner macro would give that name as text; the outer one expands it to
// its number first.
#define KELB_STRINGIFY_(x) #x
#define KELB_STRINGIFY(x) KELB_STRINGIFY_(x)
constexpr const char* VERSION_TEXT = KELB_STRINGIFY(KELB_VERSION_MAJOR) "." KELB_STRINGIFY(
    KELB_VERSION_MINOR) "." KELB_STRINGIFY(KELB_VERSION_PATCH);

// An internal result as a public one; nothing outside the table leaves.
int public_code(int code)
{
    // The mapping has to run before the range test, so that an internal code such as
    // RC_NO_NODE_MEMORY becomes its public counterpart instead of KELB_FAILED.
    code = kelb::public_code(code);
    return code >= KELB_OK && code <= KELB_CANCELLED ? code : KELB_FAILED;
}

// Runs job, turning anything it throws into a result (and its cause).
template <class Job>
int guarded(kelb::cause& why, Job&& job) noexcept
{
    // The value job returns is passed on as it is, so job must already have turned it into a
    // public code. The handlers do not rethrow, which is what lets this function be noexcept.
    try {
        return job();
    } catch (const std::bad_alloc&) {
        return kelb::fail(&why, KELB_NO_MEMORY, "", "not enough memory");
    } catch (...) {
        return kelb::fail(&why, KELB_FAILED, "", "an unexpected failure inside the library");
    }
}

// A call on a context: the context's cause is cleared, the call runs, and
// the context's record tells how it ended.
template <class Context, class Call>
int on_context(Context* ctx, Call&& call) noexcept
{
    // The order matters: the cause left by the previous call is cleared before this one can fill
    // it, and the record is set last, from the final code, also after an exception. The caller
    // must hold the context, since nothing here guards it.
    kelb::cause& why = ctx->ctx.why();
    why.clear();
    const int code = guarded(why, call);
    ctx->error.set(code, why);
    return code;
}

// A refusal of the interface itself, before any job.
int refuse(kelb::cause& why, const char* reason)
{
    return kelb::fail(&why, KELB_BAD_ARGS, "", reason);
}

template <class Context>
Context* create(int threads) noexcept
{
    // NULL is the one sign of failure, as there is no context yet that could keep an error record.
    // When the constructor throws, the new expression gives the storage back by itself.
    if (threads < 0)
        return nullptr;
    try {
        return new Context(threads);
    } catch (...) {
        return nullptr;
    }
}

// The restored bytes into sink, and on success the stored name as held
// (up to a zero byte) for kelb_expander_stored_name.
int expand_into(kelb_expander* e, const void* in, size_t in_len, kelb::byte_sink& sink,
                uint64_t& announced)
{
    // Set before the job runs, so an input refused before its length is known leaves 0 and not a
    // leftover value.
    announced = 0;
    // The name goes into a local first. A failed expansion thus leaves the name of the last
    // restored buffer in place, along with any pointer already handed out for it.
    std::string name;
    int code = kelb::expand_memory(e->ctx, in, in_len, sink, &name, &announced);
    if (code == kelb::RC_OK)
        e->stored_name.assign(name.c_str());
    return code;
}

void clear_info(kelb_file_info* info)
{
    // The public functions call this before they try to hold the context, so a refused call also
    // leaves empty texts and zeros rather than whatever the caller's memory contained.
    if (info != nullptr)
        *info = kelb_file_info{"", "", "", 0, 0, 0.0f, 0};
}

void fill_info(kelb_file_info* info, const kelb::job_report& report, int node)
{
    if (info == nullptr)
        return;
    // The texts are borrowed, not copied: these pointers hold until the next file job on the
    // context replaces its report, or until the context is freed.
    info->output_name = report.output_name.c_str();
    info->backup_name = report.backup_name.c_str();
    info->stored_name = report.stored_name.c_str();
    info->original_size = report.original_size;
    info->compressed_size = report.compressed_size;
    info->ratio = report.ratio;
    info->node_memory = node;
}

// Runs a file job into the context's record and hands its texts out. A job
// its meter was told to stop ends as cancelled, however its engines ended.
template <class Context, class Job>
int file_job(Context* ctx, kelb_file_info* info, kelb::progress_meter* meter, Job&& job) noexcept
{
    bool node_memory = false;
    // on_context swallows exceptions, so this flag is how the code after it learns that the job
    // did not return: it is cleared only once the job's result is in hand.
    bool threw = true;
    int code = on_context(ctx, [&]() -> int {
        // Starting from an empty report keeps the previous job's values out of fields this one
        // does not fill. It also ends the texts that an earlier kelb_file_info points to.
        ctx->file = kelb::job_report{};
        int rc = job(ctx->file);
        // A stop asked for by the callback can reach this point as some other failure, whose code
        // and cause are replaced here. A job that still ended with RC_OK stays successful, and one
        // that already says RC_CANCELLED keeps its own cause.
        if (meter != nullptr && meter->cancelled() && rc != kelb::RC_OK && rc != kelb::RC_CANCELLED) {
            ctx->ctx.why().clear();
            rc = kelb::fail(&ctx->ctx.why(), kelb::RC_CANCELLED, "", "stopped by the progress callback");
        }
        // Noted before public_code makes this an ordinary shortage of memory, which no longer
        // shows that a tree node was what could not be had.
        node_memory = rc == kelb::RC_NO_NODE_MEMORY;
        threw = false;
        return public_code(rc);
    });
    if (threw)
        ctx->file = kelb::job_report{}; // its texts may be half made
    // This runs after failures too, so info shows what the report holds of a failed job, such as
    // the name of a backup already made. After an exception it is filled from the empty report.
    fill_info(info, ctx->file, node_memory && code == KELB_NO_MEMORY);
    return code;
}

// A file job with the context's progress callback, when it has one: the
// job is handed a meter made on this thread, which reports only here, and
// a job that succeeds ends with done == total.
template <class Context, class Job>
int file_job_with_progress(Context* ctx, kelb_file_info* info, Job&& job) noexcept
{
    // Without a callback no meter is made, so each job passed in has to accept nullptr for it.
    if (ctx->progress == nullptr && ctx->progress_cancel == nullptr)
        return file_job(ctx, info, nullptr, [&](kelb::job_report& report) { return job(report, nullptr); });
    kelb::progress_meter meter = ctx->progress != nullptr
                                     ? kelb::progress_meter(ctx->progress, ctx->progress_user)
                                     : kelb::progress_meter(ctx->progress_cancel, ctx->progress_user);
    const int code = file_job(ctx, info, &meter, [&](kelb::job_report& report) { return job(report, &meter); });
    // The last report comes after the error record and info have been set, and still while the
    // calling function holds the context. A failed or cancelled job gets no such report.
    if (code == KELB_OK)
        meter.finish();
    return code;
}

template <class Context>
void set_progress(Context* ctx, kelb_progress_fn fn, kelb_progress_cancel_fn cancel_fn, void* user) noexcept
{
    // Setting one kind of callback removes the other, and NULL turns reporting off. When the
    // context cannot be held nothing changes, and the caller is not told, since the public setters
    // return nothing.
    const kelb::in_use::hold use(ctx);
    if (use)
        on_context(ctx, [&] {
            ctx->progress = fn;
            ctx->progress_cancel = cancel_fn;
            ctx->progress_user = user;
            return KELB_OK;
        });
}

// The caller's functions as the engines' readers and writers.
struct caller_reader {
    kelb_read_fn read;
    void* user;
    kelb_rewind_fn rewind;

    static long long read_fn(void* self, void* buf, size_t cap, int& error)
    {
        const auto* r = static_cast<const caller_reader*>(self);
        // The callback has no way to pass a system error number, so error stays 0 and the -1 alone
        // tells the engine that reading failed.
        error = 0;
        const long long got = r->read(r->user, buf, cap);
        // Any negative answer becomes -1, so -5 and -1 mean the same; 0 and above go through
        // unchanged.
        return got >= 0 ? got : -1;
    }
    static bool rewind_fn(void* self)
    {
        const auto* r = static_cast<const caller_reader*>(self);
        // The caller's function answers 0 for success, while the engine expects true.
        return r->rewind(r->user) == 0;
    }
};

struct caller_writer {
    kelb_write_fn write;
    void* user;

    static int write_fn(void* self, const void* data, size_t len)
    {
        const auto* w = static_cast<const caller_writer*>(self);
        // Any answer but 0 counts as a failure: a 7 from the caller reaches the sink as -1.
        return w->write(w->user, data, len) == 0 ? 0 : -1;
    }
};

// A file job's options as the place of its output; NULL is the defaults.
int take_options(kelb::cause& why, const kelb_file_options* options, kelb::output_place& place)
{
    // Reset first, so that NULL options as well as a refusal leave a default place behind.
    place = kelb::output_place{};
    if (options == nullptr)
        return KELB_OK;
    // size is the caller's idea of the record. A larger one passes, with the part unknown here
    // left unread; with a smaller one the reads below could run past the caller's memory.
    if (options->size < sizeof(kelb_file_options))
        return refuse(why, "options->size is smaller than sizeof(kelb_file_options)");
    // One unknown bit refuses the call even next to known flags, so no request is silently
    // ignored. KELB_NO_BACKUP passes but has no field in place: kelb_expand_file_ex reads it from
    // options itself.
    if ((options->flags & ~(KELB_NO_OVERWRITE | KELB_NO_BACKUP)) != 0)
        return refuse(why, "options->flags holds a flag this version does not know");
    if (options->folder_fd < -1)
        return refuse(why, "options->folder_fd is neither a descriptor nor -1");
#ifdef _WIN32
    if (options->folder_fd != -1)
        return refuse(why, "folder descriptors are POSIX only: options->folder_fd must be -1 on Windows");
#endif
    place.folder_fd = options->folder_fd;
    place.folder = options->folder != nullptr ? options->folder : "";
    // The flag forbids and the field permits, hence the comparison with 0: KELB_NO_OVERWRITE gives
    // false, and flags of 0 give true.
    place.replace = (options->flags & KELB_NO_OVERWRITE) == 0;
    return KELB_OK;
}

// The checks of a compression's stored name and style, before any job.
int check_stored(kelb::cause& why, const char* stored_name, int style)
{
    // Has to come before strlen, which cannot take NULL.
    if (stored_name == nullptr)
        return refuse(why, "no stored name (stored_name is NULL)");
    const size_t len = std::strlen(stored_name);
    if (len == 0)
        return refuse(why, "the stored name is empty");
    // Bytes count here, not characters: 66 pass and 67 are refused. A name of 66 letters, one of
    // which takes two bytes in UTF-8, has 67 bytes and is too long.
    if (len > static_cast<size_t>(KELB_MAX_NAME_LEN))
        return kelb::fail(&why, KELB_BAD_ARGS, stored_name,
                          "the name is longer than the 66 bytes a compressed file stores");
    // The message is a temporary string that ends with this statement, so the cause must keep a
    // copy of the text and not the pointer.
    if (!kelb::valid_style(style))
        return refuse(why, ("the tree style " + std::to_string(style) + " is not one of 0 to 3").c_str());
    return KELB_OK;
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
    // Takes no hold, so the caller must see to it that no call is still running on the context.
    // NULL is allowed, and the texts of the last kelb_file_info end here.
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
    const kelb::in_use::hold use(e);
    if (use)
        on_context(e, [&] {
            // The options are copied, changed and put back whole, so the thread count given at
            // creation survives a new limit.
            kelb::job_options options = e->ctx.options();
            options.expand_limit = max_len;
            e->ctx.set_options(options);
            return KELB_OK;
        });
}

unsigned long long kelb_expander_limit(const kelb_expander* e)
{
    // Takes no hold and leaves the error record as it was. The 0 for NULL looks the same as a
    // limit that was set to 0.
    return e != nullptr ? e->ctx.options().expand_limit : 0;
}

void kelb_compressor_set_progress(kelb_compressor* c, kelb_progress_fn fn, void* user)
{
    set_progress(c, fn, nullptr, user);
}

void kelb_expander_set_progress(kelb_expander* e, kelb_progress_fn fn, void* user)
{
    set_progress(e, fn, nullptr, user);
}

void kelb_compressor_set_progress_cancel(kelb_compressor* c, kelb_progress_cancel_fn fn, void* user)
{
    set_progress(c, nullptr, fn, user);
}

void kelb_expander_set_progress_cancel(kelb_expander* e, kelb_progress_cancel_fn fn, void* user)
{
    set_progress(e, nullptr, fn, user);
}

void kelb_free(void* p)
{
    // The blocks of kelb_compress_alloc and kelb_expand_alloc come back through here, so a sink's
    // block must be one that std::free can take. NULL does nothing.
    std::free(p);
}

unsigned long long kelb_compress_bound(unsigned long long len, size_t name_len)
{
    // 0 stands for arguments no compression accepts, such as a name of 67 bytes. A len of exactly
    // KELB_MAX_INPUT_LEN is still answered.
    if (len > KELB_MAX_INPUT_LEN || name_len == 0 || name_len > KELB_MAX_NAME_LEN)
        return 0;
    return kelb::compress_bound(len, name_len);
}

int kelb_compress(kelb_compressor* c, const void* in, size_t in_len, const char* stored_name,
                  int style, void* out, size_t out_cap, size_t* out_len)
{
    // Done before anything can be refused, so a caller that ignores the result does not go on with
    // a stale length.
    if (out_len != nullptr)
        *out_len = 0;
    const kelb::in_use::hold use(c);
    // A call that cannot hold the context leaves without on_context, so it does not disturb the
    // error record that another call may be about to set.
    if (!use)
        return KELB_BAD_ARGS;
    return on_context(c, [&]() -> int {
        if (out_len == nullptr)
            return refuse(c->ctx.why(), "no place for the length (out_len is NULL)");
        // NULL with a capacity of 0 is let through. It serves to ask for the length: a job that
        // needs more than 0 bytes fails, and the length it reports comes back in *out_len.
        if (out == nullptr && out_cap != 0)
            return refuse(c->ctx.why(), "no output buffer (out is NULL) for a capacity above 0");
        if (stored_name == nullptr)
            return refuse(c->ctx.why(), "no stored name (stored_name is NULL)");
        kelb::byte_sink sink = kelb::byte_sink::to_buffer(out, out_cap);
        uint64_t needed = 0;
        const int rc = kelb::compress_memory(c->ctx, in, in_len, stored_name, style, sink, &needed);
        // A buffer that is too small gives KELB_NO_MEMORY with the length to retry with: out_cap
        // 100 and needed 250 set *out_len to 250. If needed is within out_cap, memory ran out
        // elsewhere and *out_len stays 0, which tells the two cases apart. The SIZE_MAX test keeps
        // the cast from cutting the value short.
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
    // Cleared before any refusal, so after a failure the caller finds NULL and may still pass it
    // to kelb_free.
    if (out != nullptr)
        *out = nullptr;
    if (out_len != nullptr)
        *out_len = 0;
    const kelb::in_use::hold use(c);
    if (!use)
        return KELB_BAD_ARGS;
    return on_context(c, [&]() -> int {
        if (out == nullptr || out_len == nullptr)
            return refuse(c->ctx.why(), "no place for the result (out or out_len is NULL)");
        if (stored_name == nullptr)
            return refuse(c->ctx.why(), "no stored name (stored_name is NULL)");
        // The job reserves exactly the file's length, known from the counts.
        kelb::byte_sink sink = kelb::byte_sink::to_block(SIZE_MAX);
        const int rc = kelb::compress_memory(c->ctx, in, in_len, stored_name, style, sink);
        // Length and block are handed out together and only after success. From then on the block
        // belongs to the caller, who gives it back through kelb_free.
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
    if (out_len != nullptr)
        *out_len = 0;
    const kelb::in_use::hold use(e);
    if (!use)
        return KELB_BAD_ARGS;
    return on_context(e, [&]() -> int {
        if (out_len == nullptr)
            return refuse(e->ctx.why(), "no place for the length (out_len is NULL)");
        if (out == nullptr && out_cap != 0)
            return refuse(e->ctx.why(), "no output buffer (out is NULL) for a capacity above 0");
        kelb::byte_sink sink = kelb::byte_sink::to_buffer(out, out_cap);
        uint64_t announced = 0;
        const int rc = expand_into(e, in, in_len, sink, announced);
        // Works as in kelb_compress, but the length reported is the one the header announces. It
        // is a claim of the input, so a caller should hold it against a limit of its own before
        // allocating that much for a retry.
        if (rc == kelb::RC_OK)
            *out_len = static_cast<size_t>(sink.written());
        else if (rc == kelb::RC_NO_MEMORY && announced > out_cap && announced <= SIZE_MAX)
            *out_len = static_cast<size_t>(announced);
        return public_code(rc);
    });
}

int kelb_expand_alloc(kelb_expander* e, const void* in, size_t in_len, void** out, size_t* out_len)
{
    if (out != nullptr)
        *out = nullptr;
    if (out_len != nullptr)
        *out_len = 0;
    const kelb::in_use::hold use(e);
    if (!use)
        return KELB_BAD_ARGS;
    return on_context(e, [&]() -> int {
        if (out == nullptr || out_len == nullptr)
            return refuse(e->ctx.why(), "no place for the result (out or out_len is NULL)");
        // The header is read directly from this pointer below, before the expansion job sees it,
        // so the check has to stand here.
        if (in == nullptr && in_len != 0)
            return refuse(e->ctx.why(), "no input bytes (in is NULL) for a length above 0");
        // A claim above the limit is refused as soon as the header's length
        // field shows it, whatever follows; a file within it gets a block
        // of exactly its length once header and tree are read.
        kelb::file_header header{};
        size_t taken = 0;
        (void)kelb::read_header_from(static_cast<const uint8_t*>(in), in_len, header, taken);
        // The block's length must fit in size_t: where that has 32 bits, a limit of 8 GiB becomes
        // 4294967295.
        const uint64_t limit = std::min<unsigned long long>(e->ctx.options().expand_limit, SIZE_MAX);
        // The header read's own result is not needed for this test, only whether the length field
        // was reached; other damage is left for expand_into to report. A size equal to the limit
        // passes: with a limit of 1000, 1000 goes on and 1001 is refused.
        if (kelb::header_holds_size(header, taken) && header.size > limit)
            return kelb::fail(&e->ctx.why(), KELB_NO_MEMORY, "",
                              "the original takes " + kelb::with_commas(header.size) +
                                  " bytes, more than the expander's limit of " + kelb::with_commas(limit));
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

int kelb_read_header(kelb_expander* e, const void* in, size_t in_len, kelb_header* header)
{
    // The fields of the first form of the record, which every caller has.
    constexpr size_t first_form = sizeof(kelb_header);
    // Worked out before the hold, so that the record is cleared even when the context turns out to
    // be in use. A record whose size is too small is not written to at all.
    const bool sized = header != nullptr && header->size >= first_form;
    if (sized) {
        // The caller's size survives the clearing. If it names a larger record, the bytes past
        // first_form are left as they were.
        const size_t size = header->size;
        std::memset(reinterpret_cast<char*>(header) + sizeof header->size, 0, first_form - sizeof header->size);
        header->size = size;
    }
    const kelb::in_use::hold use(e);
    if (!use)
        return KELB_BAD_ARGS;
    return on_context(e, [&]() -> int {
        if (header == nullptr)
            return refuse(e->ctx.why(), "no place for the header (header is NULL)");
        if (!sized)
            return refuse(e->ctx.why(), "header->size is smaller than sizeof(kelb_header)");
        if (in == nullptr && in_len != 0)
            return refuse(e->ctx.why(), "no input bytes (in is NULL) for a length above 0");
        kelb::file_header h{};
        size_t len = 0;
        // The caller's record is filled from h only after this has succeeded, so damaged input
        // leaves the cleared fields and not half a header.
        const int rc = kelb::read_header_from(static_cast<const uint8_t*>(in), in_len, h, len, nullptr,
                                              &e->ctx.why());
        if (rc != kelb::RC_OK)
            return public_code(rc);
        header->style = h.style;
        header->original_size = h.size;
        header->has_tree_size = kelb::has_tree_size(h.style) ? 1 : 0;
        // A style without the field gives 0; has_tree_size tells that 0 from one read out of the
        // header.
        header->tree_size = kelb::has_tree_size(h.style) ? h.tree_size : 0;
        header->header_size = len;
        header->stored_name_len = h.n;
        // Copied by length, so a zero byte inside the name comes along. stored_name_len then tells
        // the full length where a C string would end early, and the array needs room for one byte
        // more than that.
        std::memcpy(header->stored_name, h.name, h.n);
        header->stored_name[h.n] = '\0';
        return KELB_OK;
    });
}

const char* kelb_expander_stored_name(const kelb_expander* e)
{
    // Borrowed from the expander: the next buffer expansion that succeeds replaces the text. A
    // failed one leaves it as it was.
    return e != nullptr ? e->stored_name.c_str() : "";
}

int kelb_compress_file(kelb_compressor* c, const char* file_name, const char* out_name, int style,
                       kelb_file_info* info)
{
    clear_info(info);
    const kelb::in_use::hold use(c);
    if (!use)
        return KELB_BAD_ARGS;
    // The refusal goes through on_context so that the last error gives the reason. file_job is not
    // entered, so the report of the previous file job stays.
    if (file_name == nullptr)
        return on_context(c, [&] { return refuse(c->ctx.why(), "no file name (file_name is NULL)"); });
    return file_job_with_progress(c, info, [&](kelb::job_report& report, kelb::progress_meter* meter) {
        return kelb::compress_quiet(c->ctx, file_name, out_name, style, report, meter);
    });
}

void kelb_file_options_init(kelb_file_options* options)
{
    // Sets size for the check in take_options; with no flags and a folder_fd of -1 the record then
    // asks for nothing special.
    if (options != nullptr)
        *options = kelb_file_options{sizeof(kelb_file_options), 0, nullptr, -1};
}

int kelb_compress_file_ex(kelb_compressor* c, const char* file_name, const char* out_name, int style,
                          const kelb_file_options* options, kelb_file_info* info)
{
    clear_info(info);
    const kelb::in_use::hold use(c);
    if (!use)
        return KELB_BAD_ARGS;
    kelb::output_place place;
    // The checks form a call of their own on the context. If they pass, the KELB_OK they record is
    // soon replaced by the job's result; if not, the job does not start and no progress is
    // reported.
    const int refused = on_context(c, [&] {
        if (file_name == nullptr)
            return refuse(c->ctx.why(), "no file name (file_name is NULL)");
        return take_options(c->ctx.why(), options, place);
    });
    if (refused != KELB_OK)
        return refused;
    // place is a local handed over by address, which holds because the job has ended before this
    // function returns.
    return file_job_with_progress(c, info, [&](kelb::job_report& report, kelb::progress_meter* meter) {
        return kelb::compress_quiet(c->ctx, file_name, out_name, style, report, meter, &place);
    });
}

int kelb_expand_file_ex(kelb_expander* e, const char* file_name, const kelb_file_options* options,
                        kelb_file_info* info)
{
    clear_info(info);
    const kelb::in_use::hold use(e);
    if (!use)
        return KELB_BAD_ARGS;
    kelb::output_place place;
    const int refused = on_context(e, [&] {
        if (file_name == nullptr)
            return refuse(e->ctx.why(), "no file name (file_name is NULL)");
        return take_options(e->ctx.why(), options, place);
    });
    if (refused != KELB_OK)
        return refused;
    // take_options checks this flag without storing it, so it is read here, after the checks have
    // passed. NULL options keep the backup.
    const bool backup = options == nullptr || (options->flags & KELB_NO_BACKUP) == 0;
    return file_job_with_progress(e, info, [&](kelb::job_report& report, kelb::progress_meter* meter) {
        return kelb::expand_quiet(e->ctx, file_name, report, meter, &place, backup);
    });
}

int kelb_expand_file(kelb_expander* e, const char* file_name, kelb_file_info* info)
{
    clear_info(info);
    const kelb::in_use::hold use(e);
    if (!use)
        return KELB_BAD_ARGS;
    if (file_name == nullptr)
        return on_context(e, [&] { return refuse(e->ctx.why(), "no file name (file_name is NULL)"); });
    return file_job_with_progress(e, info, [&](kelb::job_report& report, kelb::progress_meter* meter) {
        return kelb::expand_quiet(e->ctx, file_name, report, meter);
    });
}

int kelb_read_info(kelb_expander* e, const char* file_name, kelb_file_info* info)
{
    clear_info(info);
    const kelb::in_use::hold use(e);
    if (!use)
        return KELB_BAD_ARGS;
    if (file_name == nullptr)
        return on_context(e, [&] { return refuse(e->ctx.why(), "no file name (file_name is NULL)"); });
    // A header is read without progress reports, even when a callback is set. The nullptr also
    // switches off the test for cancelling in file_job.
    return file_job(e, info, nullptr, [&](kelb::job_report& report) {
        return kelb::read_info_quiet(e->ctx, file_name, report);
    });
}

int kelb_compress_fd(kelb_compressor* c, int in_fd, const char* stored_name, int style, int out_fd,
                     kelb_file_info* info)
{
    clear_info(info);
    const kelb::in_use::hold use(c);
    if (!use)
        return KELB_BAD_ARGS;
    // On a bad name or style check_stored runs twice. This run only decides, because on_context
    // clears the cause before its call; the run inside it puts the reason back for the error
    // record.
    if (in_fd < 0 || out_fd < 0 || check_stored(c->ctx.why(), stored_name, style) != KELB_OK)
        return on_context(c, [&] {
            // When both descriptors are bad, the message names in_fd.
            if (in_fd < 0 || out_fd < 0)
                return refuse(c->ctx.why(), in_fd < 0 ? "in_fd is not a descriptor" : "out_fd is not a descriptor");
            return check_stored(c->ctx.why(), stored_name, style);
        });
    return file_job_with_progress(c, info, [&](kelb::job_report& report, kelb::progress_meter* meter) {
        // The sink gets the address of out_fd, a parameter of this function, so it must not
        // outlive the job. Nothing here closes either descriptor; both stay the caller's.
        kelb::byte_sink out = kelb::byte_sink::to_writer(kelb::write_descriptor, &out_fd, "", meter);
        return kelb::compress_descriptor(c->ctx, in_fd, stored_name, style, out, report, meter);
    });
}

int kelb_expand_fd(kelb_expander* e, int in_fd, int out_fd, kelb_file_info* info)
{
    clear_info(info);
    const kelb::in_use::hold use(e);
    if (!use)
        return KELB_BAD_ARGS;
    // There is no name or style to check as in kelb_compress_fd, since an expansion finds both in
    // its input.
    if (in_fd < 0 || out_fd < 0)
        return on_context(e, [&] {
            return refuse(e->ctx.why(), in_fd < 0 ? "in_fd is not a descriptor" : "out_fd is not a descriptor");
        });
    return file_job_with_progress(e, info, [&](kelb::job_report& report, kelb::progress_meter* meter) {
        kelb::byte_sink out = kelb::byte_sink::to_writer(kelb::write_descriptor, &out_fd, "");
        return kelb::expand_input(e->ctx, kelb::read_descriptor, &in_fd, out, report, meter);
    });
}

int kelb_compress_cb(kelb_compressor* c, kelb_read_fn read, kelb_rewind_fn rewind, void* in_user,
                     const char* stored_name, int style, kelb_write_fn write, void* out_user,
                     kelb_file_info* info)
{
    clear_info(info);
    const kelb::in_use::hold use(c);
    if (!use)
        return KELB_BAD_ARGS;
    // rewind is required because compressing goes over the input twice, to count the byte values
    // and then to encode them. The checks are repeated inside on_context for the same reason as in
    // kelb_compress_fd.
    if (read == nullptr || rewind == nullptr || write == nullptr ||
        check_stored(c->ctx.why(), stored_name, style) != KELB_OK)
        return on_context(c, [&] {
            if (read == nullptr || rewind == nullptr || write == nullptr)
                return refuse(c->ctx.why(), "a callback is NULL (read, rewind or write)");
            return check_stored(c->ctx.why(), stored_name, style);
        });
    // The engine gets pointers to these two records, so they stand outside the job's lambda and
    // last until the job has returned.
    caller_reader reader{read, in_user, rewind};
    caller_writer writer{write, out_user};
    return file_job_with_progress(c, info, [&](kelb::job_report& report, kelb::progress_meter* meter) {
        kelb::byte_sink out = kelb::byte_sink::to_writer(caller_writer::write_fn, &writer, "", meter);
        const kelb::rereadable_input in{caller_reader::read_fn, &reader, caller_reader::rewind_fn};
        return kelb::compress_input(c->ctx, in, stored_name, style, out, report, meter);
    });
}

int kelb_expand_cb(kelb_expander* e, kelb_read_fn read, void* in_user, kelb_write_fn write, void* out_user,
                   kelb_file_info* info)
{
    clear_info(info);
    const kelb::in_use::hold use(e);
    if (!use)
        return KELB_BAD_ARGS;
    if (read == nullptr || write == nullptr)
        return on_context(e, [&] { return refuse(e->ctx.why(), "a callback is NULL (read or write)"); });
    // expand_input is handed the read function alone, so the NULL in the place of rewind is not
    // called.
    caller_reader reader{read, in_user, nullptr};
    caller_writer writer{write, out_user};
    return file_job_with_progress(e, info, [&](kelb::job_report& report, kelb::progress_meter* meter) {
        kelb::byte_sink out = kelb::byte_sink::to_writer(caller_writer::write_fn, &writer, "");
        return kelb::expand_input(e->ctx, caller_reader::read_fn, &reader, out, report, meter);
    });
}

const kelb_error* kelb_compressor_last_error(const kelb_compressor* c)
{
    // Asking takes no hold and resets nothing, so it can be repeated. The record belongs to the
    // context, and the next call on the context that is not turned away sets it anew.
    return c != nullptr ? c->error.get() : kelb::error_record::no_context();
}

int kelb_safe_name(const char* stored_name, char* out, size_t out_cap)
{
    if (stored_name == nullptr || out == nullptr)
        return KELB_BAD_ARGS;
    // No context is involved, so the cause ends with this call and the caller learns just the
    // code. guarded is still needed, because building the safe name can run out of memory.
    kelb::cause why;
    return guarded(why, [&] {
        // out is emptied before stored_name is read, so the two must not overlap. In return, a
        // refusal below leaves an empty string wherever there is room for one.
        if (out_cap > 0)
            out[0] = '\0';
        std::string safe = kelb::safe_output_name(stored_name);
        if (safe.empty())
            return KELB_BAD_FORMAT;
        // The closing zero byte needs room too: a name of five bytes takes an out_cap of 6.
        // Nothing is cut to fit, as a shortened name would designate another file.
        if (safe.size() >= out_cap)
            return KELB_BAD_ARGS;
        std::memcpy(out, safe.c_str(), safe.size() + 1);
        return KELB_OK;
    });
}

const kelb_error* kelb_expander_last_error(const kelb_expander* e)
{
    return e != nullptr ? e->error.get() : kelb::error_record::no_context();
}

void kelb_install_interrupt_cleanup(void)
{
    kelb::install_interrupt_cleanup();
}

void kelb_remove_unfinished_outputs(void)
{
    kelb::remove_unfinished_outputs();
}

} // extern "C"
