// The C face of the streaming expander: an opaque handle around one
// stream_expander, with the record of its last call. Nothing escapes as an
// exception.
#include "kelb/kelb.h"

#include <new>

#include "api/error_record.h"
#include "api/in_use.h"
#include "api/stream_expander.h"

struct kelb_dstream {
    kelb_dstream() noexcept { expander.set_limit(KELB_DEFAULT_EXPAND_LIMIT); }
    kelb::in_use busy;
    kelb::stream_expander expander;
    kelb::error_record error;

    int done(int rc) noexcept
    {
        error.set(rc, expander.why());
        return rc;
    }
};

extern "C" {

kelb_dstream* kelb_dstream_create(void)
{
    return new (std::nothrow) kelb_dstream();
}

void kelb_dstream_free(kelb_dstream* s)
{
    delete s;
}

int kelb_dstream_reset(kelb_dstream* s)
{
    const kelb::in_use::hold use(s);
    if (!use)
        return kelb::RC_BAD_ARGS;
    s->expander.reset();
    return s->done(kelb::RC_OK);
}

int kelb_dstream_feed(kelb_dstream* s, const void* in, size_t in_len, size_t* in_used, void* out,
                      size_t out_cap, size_t* out_made)
{
    size_t used = 0;
    size_t made = 0;
    int rc = kelb::RC_BAD_ARGS;
    const kelb::in_use::hold use(s);
    if (use)
        rc = s->done(s->expander.feed(in, in_len, used, out, out_cap, made));
    if (in_used != nullptr)
        *in_used = used;
    if (out_made != nullptr)
        *out_made = made;
    return rc;
}

int kelb_dstream_finish(kelb_dstream* s, void* out, size_t out_cap, size_t* out_made)
{
    size_t made = 0;
    int rc = kelb::RC_BAD_ARGS;
    const kelb::in_use::hold use(s);
    if (use)
        rc = s->done(s->expander.finish(out, out_cap, made));
    if (out_made != nullptr)
        *out_made = made;
    return rc;
}

void kelb_dstream_set_limit(kelb_dstream* s, unsigned long long max_len)
{
    // A setting, not a step of the file: the record of the last call stays.
    const kelb::in_use::hold use(s);
    if (use)
        s->expander.set_limit(max_len);
}

unsigned long long kelb_dstream_limit(const kelb_dstream* s)
{
    return s != nullptr ? s->expander.limit() : 0;
}

int kelb_dstream_done(const kelb_dstream* s)
{
    return s != nullptr && s->expander.done() ? 1 : 0;
}

const char* kelb_dstream_stored_name(const kelb_dstream* s)
{
    // The expander keeps the name with a zero byte behind it.
    if (s == nullptr || !s->expander.header_read())
        return "";
    return s->expander.stored_name().data();
}

unsigned long long kelb_dstream_original_size(const kelb_dstream* s)
{
    return s == nullptr ? 0 : s->expander.original_size();
}

const kelb_error* kelb_dstream_last_error(const kelb_dstream* s)
{
    return s != nullptr ? s->error.get() : kelb::error_record::no_context();
}

} // extern "C"
