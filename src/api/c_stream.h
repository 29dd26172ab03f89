/* Expansion in pieces from C: feed a compressed file as it arrives, take the
 * restored bytes into a buffer of any size. Results: 0 done, 2..5 the result
 * code of the file (the same as expanding it whole gives; it stays until
 * reset), 1 for a call that cannot be taken (a null stream, a null buffer
 * with a non-zero length, input after finish), -1 call again. One stream is
 * used by one thread at a time; separate streams are independent. */
#ifndef KELB_C_STREAM_H
#define KELB_C_STREAM_H

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct kelb_dstream kelb_dstream;

/* Null when memory runs out. */
kelb_dstream* kelb_dstream_create(void);
/* Null is fine. */
void kelb_dstream_free(kelb_dstream* s);
/* Ready for a new file. */
int kelb_dstream_reset(kelb_dstream* s);
/* Consumes up to in_len bytes (*in_used says how many) and writes up to
 * out_cap restored bytes (*out_made). -1: call again (more input needed, or
 * out was full); 0: the whole file is restored, bytes behind it are taken
 * and ignored; 2..5: the file's result. *out_made counts whatever the
 * result, also bytes restored before a failure met in the same call. */
int kelb_dstream_feed(kelb_dstream* s, const void* in, size_t in_len, size_t* in_used, void* out,
                      size_t out_cap, size_t* out_made);
/* Input has ended: drains what is left into out (-1 while out fills), then 0
 * or the result of the file cut where the input ended. */
int kelb_dstream_finish(kelb_dstream* s, void* out, size_t out_cap, size_t* out_made);
/* 1 once the whole file is restored. */
int kelb_dstream_done(const kelb_dstream* s);
/* The stored name, cut at a zero byte it may hold; "" until the header is read. */
const char* kelb_dstream_stored_name(const kelb_dstream* s);
/* 0 until the header is read. */
unsigned long long kelb_dstream_original_size(const kelb_dstream* s);

#ifdef __cplusplus
}
#endif

#endif
