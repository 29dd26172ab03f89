/* kelb: compress a file or a byte buffer into a kelb compressed file, expand
 * one again, and read a compressed file's header, without printing anything.
 * The command-line program runs on this interface, so a file written here is
 * byte for byte what `kelb -a` writes.
 *
 * The interface is plain C (C99 or later, or C++): opaque contexts, result
 * codes, no C++ types. <kelb/kelb.hpp> wraps it for C++.
 *
 * State and threads. Whatever a job keeps or reuses (its threads and
 * options, the texts of its last result and the record of why its last call
 * ended as it did) lives in the context it runs on: a kelb_compressor, a
 * kelb_expander or a kelb_dstream. The library holds no job state outside
 * them. A context is used by one thread at a
 * time; independent contexts may be used from different threads at the
 * same time. A call on a context that another call is using (on another
 * thread, or from a progress callback of that context) returns
 * KELB_BAD_ARGS at once and changes nothing of it, its record included.
 * Functions without a context may be called from any thread at any time.
 *
 * Errors. Every function that can fail returns a result code (KELB_OK ...
 * KELB_FAILED, the exit statuses of the command line, and KELB_EXISTS and
 * KELB_CANCELLED of the options the command line does not have), and one
 * that takes a context leaves it the cause (kelb_error: the system's
 * error, the file and a reason). Nothing prints, ends the process or lets
 * an exception out; running out of memory is KELB_NO_MEMORY.
 *
 * Pointers. A kelb_file_info* may be NULL wherever one is taken; the other
 * pointers a function takes must not be NULL unless its comment says so,
 * and a NULL one is KELB_BAD_ARGS (with a context, a cause that names the
 * parameter). Out-parameters are set on every return, to 0, NULL or ""
 * after a failure unless the comment says what they then hold.
 */
#ifndef KELB_KELB_H
#define KELB_KELB_H

#include <stddef.h>

#if defined(_WIN32)
#  if defined(KELB_SHARED_BUILD)
#    define KELB_API __declspec(dllexport)
#  elif defined(KELB_SHARED)
#    define KELB_API __declspec(dllimport)
#  else
#    define KELB_API
#  endif
#elif defined(__GNUC__)
#  define KELB_API __attribute__((visibility("default")))
#else
#  define KELB_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* The library's version; kelb_version_string() says which one is linked. */
#define KELB_VERSION_MAJOR 0
#define KELB_VERSION_MINOR 2
#define KELB_VERSION_PATCH 0
#define KELB_VERSION_NUMBER (KELB_VERSION_MAJOR * 10000 + KELB_VERSION_MINOR * 100 + KELB_VERSION_PATCH)

/* "MAJOR.MINOR.PATCH" of the linked library, e.g. "0.2.0". */
KELB_API const char* kelb_version_string(void);
/* KELB_VERSION_NUMBER of the linked library. */
KELB_API unsigned kelb_version_number(void);

/* Result codes: 0 to 5 are the exit statuses of the kelb command; 6 and 7
 * come only from options of the library that the command never uses. */
enum {
    KELB_MORE = -1,      /* streaming: call again, more input or output room is needed
                            ("more input or room for output is needed") */
    KELB_OK = 0,         /* "no error" */
    KELB_BAD_ARGS = 1,   /* "invalid arguments": a name, style, size or pointer a call cannot take */
    KELB_BAD_FORMAT = 2, /* "invalid file-format": not a kelb file, a damaged tree or data (bits
                            other than 0 after the last code), an unusable stored name */
    KELB_NO_MEMORY = 3,  /* "memory allocation error", also an output that does not fit its buffer or limit */
    KELB_IO_ERROR = 4,   /* "file I/O error", also an input of 4 GiB or more, or compressed data cut short */
    KELB_FAILED = 5,     /* "error encountered" */
    KELB_EXISTS = 6,     /* "output exists": KELB_NO_OVERWRITE was asked and the output's name is taken */
    KELB_CANCELLED = 7   /* "cancelled": the progress callback asked the job to stop */
};

/* The text of a result code: for 0 to 5 the one the command line prints
 * ("file I/O error", ...), and the texts above for KELB_MORE, KELB_EXISTS
 * and KELB_CANCELLED; "unknown result" for any other value. Never NULL. */
KELB_API const char* kelb_result_message(int code);

/* Why the last call on a context ended as it did. The record belongs to the
 * context and stays valid until the next call with it; later versions may
 * add fields at its end. */
typedef struct kelb_error {
    int code;           /* the result code the last call returned (KELB_OK after a success) */
    int system_error;   /* errno of the system call that failed, 0 when the cause was not one */
    const char* file;   /* the file concerned, as the caller named it (or as the job named it:
                           the output name, the stored name's safe form); "" when none */
    const char* reason; /* one line, no newline, no final period; after a success "" or a
                           remark: code is KELB_OK and reason says what a person should
                           know though nothing failed ("3 bytes after the end of the
                           data were ignored"), with file set as for a failure */
} kelb_error;

/* Tree styles, the -sN switch of the command line. */
enum {
    KELB_STYLE_DEFAULT = 0,    /* KELB_STYLE_SAVED_SIZE */
    KELB_STYLE_MAX_SIZE = 1,   /* a leaf for every byte value, occurring or not */
    KELB_STYLE_SAVED_SIZE = 2, /* leaves for the occurring values; the header holds a tree size */
    KELB_STYLE_AUTO_SIZE = 3   /* the SAVED_SIZE tree without the tree size field */
};

/* The longest name a compressed file stores; a name buffer of
 * KELB_MAX_NAME_LEN + 1 bytes holds any stored name with its zero byte. */
#define KELB_MAX_NAME_LEN 66
/* The longest input a compressed file can hold: 4 GiB - 1 bytes. */
#define KELB_MAX_INPUT_LEN 0xFFFFFFFFull
/* What kelb_expand_alloc, the file, descriptor and callback expansions and
 * a kelb_dstream restore unless their limit is set higher
 * (kelb_expander_set_limit, kelb_dstream_set_limit): a few bytes of
 * compressed input can announce an original of 4 GiB. kelb_expand and
 * kelb_read_header take no limit. */
#define KELB_DEFAULT_EXPAND_LIMIT (1ull << 30)

/* ---- Contexts ------------------------------------------------------------
 * A context holds what consecutive jobs reuse (its threads) and its
 * options. threads, for its buffer and file jobs alike: 0 for the CPUs
 * this process may use, 1 never to start a thread, n to use at most n; the
 * threads are started at the first job that wants them and kept until the
 * context is freed. The create functions return NULL when threads is
 * negative or memory runs out; free takes NULL. */
typedef struct kelb_compressor kelb_compressor;
typedef struct kelb_expander kelb_expander;

KELB_API kelb_compressor* kelb_compressor_create(int threads);
KELB_API void kelb_compressor_free(kelb_compressor* c);
KELB_API kelb_expander* kelb_expander_create(int threads);
KELB_API void kelb_expander_free(kelb_expander* e);

/* The largest original kelb_expand_alloc, kelb_expand_file(_ex),
 * kelb_expand_fd and kelb_expand_cb restore with this expander:
 * KELB_DEFAULT_EXPAND_LIMIT until set. A file that
 * announces more is refused with KELB_NO_MEMORY before anything is
 * allocated or written. Raise it for input that may hold more;
 * KELB_MAX_INPUT_LEN lets every file through (kelb -e does so: a file job
 * also refuses an original its file system has no room for). */
KELB_API void kelb_expander_set_limit(kelb_expander* e, unsigned long long max_len);
KELB_API unsigned long long kelb_expander_limit(const kelb_expander* e);

/* Progress of the file jobs (kelb_compress_file, kelb_expand_file) of a
 * context, for a program that shows it: fn(user, done, total) is called on
 * the thread that called the job, never on one of the library's workers,
 * with 0 < done <= total and done growing from call to call. It is called
 * at most once per MiB read, and once with done == total when the job
 * succeeds; never for an empty input, and not for the buffer functions.
 * total counts the bytes the job reads: twice the original's length when
 * compressing (it is read once to count and once to encode), the
 * compressed file's length when expanding. A call fn makes with the same
 * context is refused with KELB_BAD_ARGS. NULL stops the calls. */
typedef void (*kelb_progress_fn)(void* user, unsigned long long done, unsigned long long total);
KELB_API void kelb_compressor_set_progress(kelb_compressor* c, kelb_progress_fn fn, void* user);
KELB_API void kelb_expander_set_progress(kelb_expander* e, kelb_progress_fn fn, void* user);

/* The same progress, with a callback that can stop the job: called as a
 * kelb_progress_fn is, it returns 0 to go on, and anything else to stop.
 * The job then ends at the next piece it would read or write with
 * KELB_CANCELLED, and nothing is called any more. A file job leaves every
 * file as it was (its unfinished output is removed, no backup is made); a
 * descriptor or callback job has written what it wrote. The answer of the
 * last call (done == total, the job is done) stops nothing. A context has
 * one callback: setting either kind replaces the other; NULL stops the
 * calls. Descriptor and callback jobs report progress too (see there). */
typedef int (*kelb_progress_cancel_fn)(void* user, unsigned long long done, unsigned long long total);
KELB_API void kelb_compressor_set_progress_cancel(kelb_compressor* c, kelb_progress_cancel_fn fn,
                                                  void* user);
KELB_API void kelb_expander_set_progress_cancel(kelb_expander* e, kelb_progress_cancel_fn fn, void* user);

/* Memory the library allocated for a result (kelb_compress_alloc,
 * kelb_expand_alloc); NULL is fine. */
KELB_API void kelb_free(void* p);

/* ---- Buffers -------------------------------------------------------------
 * A compressed buffer is a whole compressed file, the same bytes as
 * kelb_compress_file writes for a file of that content and name. */

/* The largest compressed file an input of len bytes stored under a name of
 * name_len bytes can give, whatever its content and style; 0 when len is
 * above KELB_MAX_INPUT_LEN or name_len is not 1..KELB_MAX_NAME_LEN. */
KELB_API unsigned long long kelb_compress_bound(unsigned long long len, size_t name_len);

/* Compresses in_len bytes at in into the out_cap bytes at out, under the
 * stored name stored_name (1..KELB_MAX_NAME_LEN bytes, no zero byte) and
 * the tree style style (KELB_STYLE_*). *out_len receives the compressed
 * length on KELB_OK. When out_cap is too small the result is KELB_NO_MEMORY
 * and *out_len receives the length needed (0 when that cannot be found
 * either); a capacity of kelb_compress_bound() always suffices. in may be
 * NULL when in_len is 0, out when out_cap is 0. An input above
 * KELB_MAX_INPUT_LEN is KELB_IO_ERROR, as the command says for such a file. */
KELB_API int kelb_compress(kelb_compressor* c, const void* in, size_t in_len,
                           const char* stored_name, int style,
                           void* out, size_t out_cap, size_t* out_len);

/* The same into memory the library allocates: *out receives it (release
 * with kelb_free) and *out_len its length; both are NULL and 0 after a
 * failure. */
KELB_API int kelb_compress_alloc(kelb_compressor* c, const void* in, size_t in_len,
                                 const char* stored_name, int style,
                                 void** out, size_t* out_len);

/* Restores the compressed file held in the in_len bytes at in into the
 * out_cap bytes at out; *out_len receives the restored length on KELB_OK.
 * The last byte of the data must be filled up with 0 bits after the last
 * code, as every writer fills it: other bits there are KELB_BAD_FORMAT.
 * Bytes after the data (as a transfer may add) are ignored, and the
 * record's remark counts them; a one-leaf tree's data (its bytes follow
 * from the tree) is not read at all.
 * A file that announces more than out_cap bytes is refused with
 * KELB_NO_MEMORY before anything is decoded, and *out_len then receives
 * the announced length (0 after any other failure). out_cap is the only
 * bound: the expander's limit plays no part. out_len must not be NULL; in
 * may be NULL when in_len is 0, out when out_cap is 0. */
KELB_API int kelb_expand(kelb_expander* e, const void* in, size_t in_len,
                         void* out, size_t out_cap, size_t* out_len);

/* The same into memory the library allocates (*out, release with
 * kelb_free; NULL and 0 after a failure). A file that announces more than
 * kelb_expander_limit() bytes is refused with KELB_NO_MEMORY before
 * anything is allocated. out and out_len must not be NULL. */
KELB_API int kelb_expand_alloc(kelb_expander* e, const void* in, size_t in_len,
                               void** out, size_t* out_len);

/* What the header of a compressed file says, read from the in_len bytes at
 * in (the header alone is needed, not the tree or the data). Later versions
 * may add fields at its end: the caller sets size to sizeof(kelb_header),
 * and the library fills only the fields that lie within size. */
typedef struct kelb_header {
    size_t size;                      /* set by the caller: sizeof(kelb_header) */
    int style;                        /* the style byte as a signed char (1..3 in files kelb writes) */
    unsigned long long original_size; /* the original's length */
    int has_tree_size;                /* 1 when the header holds a tree size estimate (style 2) */
    unsigned long long tree_size;     /* that estimate as stored (the writer's own figure), else 0 */
    size_t header_size;               /* the header's length in bytes; the tree starts there */
    size_t stored_name_len;           /* the stored name's length as held, 1..KELB_MAX_NAME_LEN */
    char stored_name[KELB_MAX_NAME_LEN + 1]; /* the name as held, then a zero byte; a zero byte
                                                inside it ends it for C string functions */
} kelb_header;

/* Reads the header at in into *header, with the results kelb_read_info
 * gives for a file of those bytes: KELB_OK; KELB_BAD_FORMAT for a wrong
 * magic or a name length above KELB_MAX_NAME_LEN; KELB_IO_ERROR for a name
 * length of 0 and for a buffer that ends inside the header (a cut file, or
 * too few bytes taken from a stream: more bytes may mend that). The style
 * byte is given as held, whatever its value, as kelb -v lists it.
 * KELB_BAD_ARGS for a NULL e or header, a header->size smaller than the
 * sizeof(kelb_header) of version 0.2.0, or a NULL in with in_len above 0.
 * After a failure the fields are 0 and "", and kelb_expander_last_error
 * tells why. The expander's limit plays no part. */
KELB_API int kelb_read_header(kelb_expander* e, const void* in, size_t in_len, kelb_header* header);

/* The name held in the header of the file the last successful kelb_expand
 * or kelb_expand_alloc of e restored, as held (stopping at a zero byte);
 * "" before the first. Valid until the next call with e. */
KELB_API const char* kelb_expander_stored_name(const kelb_expander* e);

/* Why the last call with c or e ended as it did (see kelb_error): every
 * function of this header that takes a context (not a const one) leaves
 * it, the buffer and file jobs, kelb_read_info and the setters alike.
 * Never NULL: for a NULL context, a record of KELB_BAD_ARGS that says so. */
KELB_API const kelb_error* kelb_compressor_last_error(const kelb_compressor* c);
KELB_API const kelb_error* kelb_expander_last_error(const kelb_expander* e);

/* ---- Files ---------------------------------------------------------------
 * The three commands of the kelb program, without the printing. What a job
 * did goes into a kelb_file_info; its texts live in the context and stay
 * valid until the next call with that context. A field a job does not
 * produce is "" or 0. */
typedef struct kelb_file_info {
    const char* output_name;           /* the file written */
    const char* backup_name;           /* expand: where an existing file was moved ("" when none);
                                          set as soon as the backup is made, also when a later step fails */
    const char* stored_name;           /* the original file's name as held in the header */
    unsigned long long original_size;  /* the original file's length, from the header */
    unsigned long long compressed_size; /* the compressed file's whole length */
    float ratio;                       /* compressed_size / original_size * 100, as kelb prints it
                                          (infinite for an original of 0 bytes) */
    int node_memory;                   /* 1 when the KELB_NO_MEMORY came from a code tree node
                                          (the command line calls that "insufficient memory.") */
} kelb_file_info;

/* The -a command. Compresses file_name into out_name, or, when out_name is
 * NULL or "", into file_name cut at the first '.' of its last component
 * followed by ".kel" (at most KELB_MAX_NAME_LEN characters; "proj.v2/a.txt"
 * gives "proj.v2/a.kel"). An existing output is replaced, once the new one
 * is whole. The
 * header stores file_name exactly as given (at most KELB_MAX_NAME_LEN
 * characters, KELB_BAD_ARGS otherwise), so give the relative path under
 * which kelb_expand_file should recreate the file. An original that cannot
 * be opened, of 4 GiB or more, or that out_name designates too, is refused
 * with KELB_IO_ERROR before the output is touched. The output takes the
 * original's permission bits (not its set-id and sticky bits) and its
 * modification time (where that can be set). An existing file is only
 * ever replaced whole: where no temporary file can be made beside it, the
 * job fails with KELB_IO_ERROR and leaves it as it was; a FIFO or a device
 * is written directly. Fills output_name,
 * stored_name, original_size, compressed_size and ratio. info may be NULL;
 * kelb_compressor_last_error tells why a job failed. */
KELB_API int kelb_compress_file(kelb_compressor* c, const char* file_name, const char* out_name,
                                int style, kelb_file_info* info);

/* The -e command. Restores the file stored in the compressed file file_name
 * under its stored name, relative to the current directory, read as
 * kelb_safe_name reads it; a name that is empty after that is refused with
 * KELB_BAD_FORMAT. The folders in the name are entered without following
 * links and never made. An existing file of that name is renamed to its
 * ".bak" name (the name cut at the first '.' of its last component,
 * followed by ".bak"), replacing an older backup, right before the restored
 * file takes the name; the name is looked at again then, and a file under
 * it that is not the one found at the start (or any file, where there was
 * none: another restore of the same name) ends the job with KELB_IO_ERROR,
 * changing nothing. An original above the expander's limit
 * (kelb_expander_set_limit) is refused with KELB_NO_MEMORY, one that the
 * output's file system has no room for with KELB_IO_ERROR, both before
 * anything is written. The restored file takes the compressed file's
 * permission bits and modification time. Fills output_name and backup_name;
 * kelb_expander_last_error tells why a job failed. */
KELB_API int kelb_expand_file(kelb_expander* e, const char* file_name, kelb_file_info* info);

/* The name under which kelb_expand_file restores a file that stores
 * stored_name, relative to the current directory, with folders joined by
 * '/'. Every host reads a stored name as DOS and Windows do: '\' separates
 * folders as '/' does, and a leading drive ("C:", with or without a
 * separator after it), "\\?\", "\\.\" or "\\server\share\" is dropped
 * ("DOCS\NOTES.TXT" gives "DOCS/NOTES.TXT", "C:NOTES.TXT" "NOTES.TXT"); then
 * a leading '/' and every "." and ".." component are dropped. Windows
 * alone refuses a device name (CON, NUL, COM1, ...) or a ':' left in the
 * name and drops components of dots and blanks only; other hosts keep
 * those as ordinary names. The stored name itself, as kelb_read_info and
 * kelb_dstream_stored_name give it, is never changed. Writes the result
 * with its zero byte into the out_cap bytes at out: KELB_OK; KELB_BAD_FORMAT,
 * and "" in out when out_cap > 0, when the name is refused or nothing is
 * left of it; KELB_BAD_ARGS for a NULL pointer or an out_cap that cannot
 * hold the result with its zero byte. KELB_MAX_NAME_LEN + 1 bytes always
 * suffice for a stored name of at most KELB_MAX_NAME_LEN bytes. */
KELB_API int kelb_safe_name(const char* stored_name, char* out, size_t out_cap);

/* ---- Options of the file jobs ----------------------------------------------
 * kelb_compress_file_ex and kelb_expand_file_ex take a kelb_file_options;
 * NULL there means the defaults, which are what kelb_compress_file and
 * kelb_expand_file do. Later versions may add fields at the end: set size
 * to sizeof(kelb_file_options) (a smaller size than that of version 0.2.0
 * is KELB_BAD_ARGS, and so are unknown flags and a folder_fd below -1) and
 * start from kelb_file_options_init. */
enum {
    /* An output whose name is taken (by an entry of any kind) is left
       alone: the job ends with KELB_EXISTS before it writes anything, and
       also when the name is taken while it works. */
    KELB_NO_OVERWRITE = 1,
    /* kelb_expand_file_ex: an existing file of the stored name is replaced
       by the restored one only once that is complete, and no ".bak" is
       made. */
    KELB_NO_BACKUP = 2
};

typedef struct kelb_file_options {
    size_t size;        /* sizeof(kelb_file_options) */
    int flags;          /* KELB_NO_OVERWRITE | KELB_NO_BACKUP, or 0 */
    /* The folder under which output names are resolved, in place of the
       current one: a stored name (expand) with exactly the rules of
       kelb_expand_file, never leading out of it; a relative out_name or
       derived name (compress) as the host resolves it. The input name stays
       relative to the current folder. NULL or "" for the current folder. */
    const char* folder;
    /* POSIX: an open folder descriptor used the same way (folder is then
       resolved under it when relative, or must be NULL); -1 for none. On
       Windows anything but -1 is KELB_BAD_ARGS. */
    int folder_fd;
} kelb_file_options;

/* Fills *options with the defaults: size set, no flags, no folder,
 * folder_fd -1. */
KELB_API void kelb_file_options_init(kelb_file_options* options);

/* kelb_compress_file with options: KELB_NO_OVERWRITE and the folder apply
 * to the output; KELB_NO_BACKUP is ignored (compression makes no backup).
 * KELB_EXISTS when the output exists and KELB_NO_OVERWRITE is set. */
KELB_API int kelb_compress_file_ex(kelb_compressor* c, const char* file_name, const char* out_name,
                                   int style, const kelb_file_options* options, kelb_file_info* info);

/* kelb_expand_file with options: the stored name's safe form is resolved
 * under the folder, whose own path is taken as given (links in it are
 * followed: the caller chose it) while every folder of the stored name is
 * entered without following links and never made. KELB_EXISTS when the
 * name is taken and KELB_NO_OVERWRITE is set, at the start or when the
 * restored file would take its name. With KELB_NO_BACKUP an existing file
 * is replaced, without a backup, only by a complete one, as
 * kelb_compress_file replaces its output: whatever has the name then (no
 * second look), since nothing of it is kept. The expander's limit and the
 * check of the file system's room hold as for kelb_expand_file. */
KELB_API int kelb_expand_file_ex(kelb_expander* e, const char* file_name, const kelb_file_options* options,
                                 kelb_file_info* info);

/* The -v command. Reads only the header and the file's length; fills
 * stored_name, original_size, compressed_size and ratio. When only closing
 * the file fails the result is KELB_IO_ERROR with those fields filled. */
KELB_API int kelb_read_info(kelb_expander* e, const char* file_name, kelb_file_info* info);

/* ---- Descriptors and callbacks ---------------------------------------------
 * Jobs whose input and output the caller opened: file descriptors (on
 * Windows those of the C runtime, _open and _fileno) or functions of the
 * caller's. No name is resolved and nothing is put in place: the restored
 * or compressed bytes go to the output as they come, so that a failure or
 * a cancel leaves there what was written so far. A descriptor is neither
 * closed nor made non-blocking; one that would block waits. A write to a
 * pipe or socket whose reader has gone raises SIGPIPE where the host has
 * it, as any write() does: a program that wants KELB_IO_ERROR instead
 * ignores SIGPIPE. The info fields filled are stored_name and
 * original_size, and for compression compressed_size and ratio; info may
 * be NULL. Causes name no file (the file field is "").
 *
 * Progress, with either kind of callback: compressing, the bytes read (twice
 * the input's length, as a file's); expanding, the restored bytes written
 * (total is the original's length from the header). A callback compression
 * learns the input's length only from its first pass, and reports during
 * the second pass only.
 *
 * Expansion from a descriptor or a reader takes its input as a stream (the
 * way kelb_dstream does, on the calling thread, with bounded memory): it
 * reads in pieces of at most 64 KiB, each as soon as it has arrived, and
 * stops once the file is restored. Bytes behind the compressed file in the
 * last piece read are taken and ignored. An original above the expander's
 * limit (kelb_expander_set_limit) ends the job with KELB_NO_MEMORY once
 * the header is read, before anything is written. */

/* Compresses the bytes of in_fd from its position to its end into out_fd,
 * under stored_name (as kelb_compress). in_fd must be a regular file or a
 * block device that can seek: the input is read twice (at its offsets,
 * also on the context's threads); a pipe, socket or terminal is refused
 * with KELB_IO_ERROR before anything is written. On success in_fd is left
 * at its end, as read() would leave it. out_fd may be anything that takes
 * write(): a file, a pipe, a socket. */
KELB_API int kelb_compress_fd(kelb_compressor* c, int in_fd, const char* stored_name, int style, int out_fd,
                              kelb_file_info* info);

/* Restores the compressed file read from in_fd (anything read() takes:
 * a file, a pipe, a socket) into out_fd. */
KELB_API int kelb_expand_fd(kelb_expander* e, int in_fd, int out_fd, kelb_file_info* info);

/* A caller's input: up to cap bytes into buf; returns how many (1..cap), 0
 * at the end of the input, or -1 when reading failed (the job then ends
 * with KELB_IO_ERROR, "the read callback failed"). */
typedef long long (*kelb_read_fn)(void* user, void* buf, size_t cap);
/* Back to the input's first byte, for compression's second pass: 0, or
 * non-zero when that cannot be done (KELB_IO_ERROR). */
typedef int (*kelb_rewind_fn)(void* user);
/* A caller's output: takes all len bytes at buf and returns 0, or returns
 * non-zero when it cannot (the job ends with KELB_IO_ERROR, "the write
 * callback failed", and calls it no more). */
typedef int (*kelb_write_fn)(void* user, const void* buf, size_t len);

/* Compresses what read gives, under stored_name, into write: read to the
 * end once to count, rewind, and read again to encode. An input that gives
 * more than KELB_MAX_INPUT_LEN bytes, or other lengths on the two passes,
 * is KELB_IO_ERROR. The callbacks are called one at a time, in order, on
 * the calling thread when the context has one thread, otherwise also on
 * the context's threads. */
KELB_API int kelb_compress_cb(kelb_compressor* c, kelb_read_fn read, kelb_rewind_fn rewind, void* in_user,
                              const char* stored_name, int style, kelb_write_fn write, void* out_user,
                              kelb_file_info* info);

/* Restores the compressed file that read gives into write, both called on
 * the calling thread. */
KELB_API int kelb_expand_cb(kelb_expander* e, kelb_read_fn read, void* in_user, kelb_write_fn write,
                            void* out_user, kelb_file_info* info);

/* ---- Interrupts -----------------------------------------------------------
 * A file job writes its output into a temporary file beside it (on Linux
 * one without a name, which nothing outlives, not even SIGKILL) and gives
 * it its name only when it is whole, in steps that an interrupt can undo at
 * every point: the entry it replaces keeps a second name until the output
 * has taken its own. The library installs no handler for interrupts; a
 * program that wants an interrupt to leave nothing behind either calls
 * kelb_install_interrupt_cleanup once at start (SIGINT, SIGTERM and SIGHUP
 * then put back what the unfinished outputs changed and end the process
 * with status 128 + the signal; SIGXFSZ is ignored, so that a write past
 * the file-size limit fails as a full disk does), or calls
 * kelb_remove_unfinished_outputs from handlers of its own (it is
 * async-signal-safe). Either covers every job unfinished at once, on any
 * number of threads. The library's own threads never take these signals.
 * On POSIX hosts a file job may read a large input in place (mapped), and
 * on Linux a restore on eight or more threads into a tmpfs has its threads copy
 * the output into a mapping of the new file; an input cut short, or a
 * tmpfs filled by someone else, meanwhile then raises SIGBUS. So that this
 * gives KELB_IO_ERROR and not the end of the process, the library sets a
 * SIGBUS handler the first time it would map, but only while SIGBUS has
 * its default action: where the program has a handler of its own, set
 * before or after, inputs are read through buffers, outputs are written,
 * and the handler is left alone. A SIGBUS outside the library's reads and
 * copies goes to the default action. */
KELB_API void kelb_install_interrupt_cleanup(void);
KELB_API void kelb_remove_unfinished_outputs(void);

/* ---- Streaming expansion -------------------------------------------------
 * Feed a compressed file as it arrives, in pieces of any size, and take the
 * restored bytes into a buffer of any size, with memory that does not grow
 * with the file: the same bytes and results as kelb_expand, damaged and
 * cut-short input included. Results: KELB_MORE call again; KELB_OK the file
 * is restored; 2..5 the file's result code. Once the file's result is known
 * (KELB_OK or 2..5) every later call gives it again, whatever it brings,
 * until reset. Until then a call that cannot be taken is KELB_BAD_ARGS and
 * changes nothing: a null stream, a null buffer with a non-zero length, and
 * input fed after kelb_dstream_finish (the input has ended). */
typedef struct kelb_dstream kelb_dstream;

/* NULL when memory runs out. */
KELB_API kelb_dstream* kelb_dstream_create(void);
/* NULL is fine. */
KELB_API void kelb_dstream_free(kelb_dstream*);
/* The largest original the stream restores: KELB_DEFAULT_EXPAND_LIMIT until
 * set, for every later file (reset keeps it). A header that announces more
 * ends the file with KELB_NO_MEMORY before anything is restored. */
KELB_API void kelb_dstream_set_limit(kelb_dstream* s, unsigned long long max_len);
KELB_API unsigned long long kelb_dstream_limit(const kelb_dstream* s);
/* Ready for a new file. */
KELB_API int kelb_dstream_reset(kelb_dstream*);
/* Consumes up to in_len bytes (*in_used says how many) and writes up to
 * out_cap restored bytes (*out_made). KELB_MORE: call again (more input
 * needed, or out was full); KELB_OK: the whole file is restored; 2..5: the
 * file's result. Once the file is restored, bytes behind it are taken
 * (counted in *in_used) and ignored (the record's remark counts them, as
 * kelb_expand's does), in this call and in later ones, also after
 * kelb_dstream_finish; before that, input after kelb_dstream_finish is
 * KELB_BAD_ARGS. *out_made counts whatever the result, also bytes restored
 * before a failure met in the same call. in_used and out_made may be NULL.
 * An original above the stream's limit (kelb_dstream_set_limit) is
 * KELB_NO_MEMORY once the header is read, before anything is restored. */
KELB_API int kelb_dstream_feed(kelb_dstream* s, const void* in, size_t in_len, size_t* in_used,
                               void* out, size_t out_cap, size_t* out_made);
/* Input has ended: drains what is left into out (KELB_MORE while out
 * fills), then KELB_OK or the result of the file cut where the input ended.
 * out_made may be NULL. */
KELB_API int kelb_dstream_finish(kelb_dstream* s, void* out, size_t out_cap, size_t* out_made);
/* 1 once the whole file is restored. */
KELB_API int kelb_dstream_done(const kelb_dstream* s);
/* The stored name, cut at a zero byte it may hold; "" until the header is read. */
KELB_API const char* kelb_dstream_stored_name(const kelb_dstream* s);
/* The original length; 0 until the header is read. */
KELB_API unsigned long long kelb_dstream_original_size(const kelb_dstream* s);
/* Why the last call with s (not a const one) ended as it did; a file's
 * failure keeps its record until reset. Never NULL, as for the other
 * contexts. */
KELB_API const kelb_error* kelb_dstream_last_error(const kelb_dstream* s);

#ifdef __cplusplus
} /* extern "C" */
#endif

#endif /* KELB_KELB_H */
