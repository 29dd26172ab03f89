/* What the JavaScript module needs beyond the plain calls of kelb.h: the
 * listing of a compressed file as the -v command shows it, and the reason
 * behind a context's last failure. Only kelb.h is called here. */
#include <stdio.h>

#include <emscripten/emscripten.h>
#include <kelb/kelb.h>

/* The last listing, read by the getters below: one listing at a time, as
 * the module runs on one thread. */
static kelb_file_info listed;
static char listed_ratio[64];

/* The -v job on a file of the in-memory file system: the same header
 * reading, codes, lengths and ratio as the command's, the ratio kept as
 * the text the command prints ("%0.1f"), so that a rounding tie or an
 * infinity reads the same in the page. */
EMSCRIPTEN_KEEPALIVE int kelb_web_list(kelb_expander* e, const char* path)
{
    int code = kelb_read_info(e, path, &listed);
    snprintf(listed_ratio, sizeof listed_ratio, "%0.1f", (double)listed.ratio);
    return code;
}

EMSCRIPTEN_KEEPALIVE const char* kelb_web_listed_name(void)
{
    return listed.stored_name;
}

/* Lengths as doubles: JavaScript numbers hold every length up to 2^53. */
EMSCRIPTEN_KEEPALIVE double kelb_web_listed_original(void)
{
    return (double)listed.original_size;
}

EMSCRIPTEN_KEEPALIVE double kelb_web_listed_compressed(void)
{
    return (double)listed.compressed_size;
}

EMSCRIPTEN_KEEPALIVE const char* kelb_web_listed_ratio(void)
{
    return listed_ratio;
}

/* Why the last call on a context failed, for a person; "" where the
 * library says nothing. kind: 0 compressor, 1 expander, 2 dstream. */
EMSCRIPTEN_KEEPALIVE const char* kelb_web_reason(int kind, const void* context)
{
#ifdef KELB_WEB_LAST_ERROR
    const kelb_error* error = NULL;
    if (context == NULL)
        return "";
    if (kind == 0)
        error = kelb_compressor_last_error((const kelb_compressor*)context);
    else if (kind == 1)
        error = kelb_expander_last_error((const kelb_expander*)context);
    else if (kind == 2)
        error = kelb_dstream_last_error((const kelb_dstream*)context);
    return error != NULL && error->reason != NULL ? error->reason : "";
#else
    (void)kind;
    (void)context;
    return "";
#endif
}
