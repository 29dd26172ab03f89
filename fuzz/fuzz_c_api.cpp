// The public C interface driven as a C program drives it: contexts made once
// and reused from input to input, options and caller buffers chosen by the
// input, buffers of every size around the one needed (none, one byte, one
// byte short, exact, larger), each followed by poisoned guard bytes.
//
// Input: byte 0 the compression options, byte 1 the capacities and the
// expander's limit, byte 2 the streaming piece sizes; the rest is the
// payload, compressed and expanded back, and also taken as a compressed file
// itself and expanded by the buffer, the allocating and the streaming
// functions, which must agree. The callback forms run beside them with the
// same piece sizes (given by readers of that size), and the header read
// from a buffer must say what the bytes say.
//
//   byte 0: bits 0-1 style, bits 2-3 threads (3: two, else one), bit 4 also
//           run fresh contexts and compare (on a quarter of such inputs),
//           bits 5-7 the stored name
//   byte 1: bits 0-2 compression capacity, bits 3-5 expansion capacity,
//           bits 6-7 the expander's limit
//   byte 2: bits 0-3 input piece size, bits 4-7 output piece size
#include <kelb/kelb.h>

#include <sanitizer/asan_interface.h>

#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "stream_util.h"

using kelb_fuzz::require;

namespace {

// A one-leaf tree needs no data bits, so a dozen bytes may announce 4 GiB
// and every expansion is linear in the announcement: files announcing more
// than this are only checked for being refused by small buffers and limits.
constexpr size_t COUNT_CAP = 256 * 1024;

constexpr size_t GUARD = 32;
constexpr unsigned char CANARY = 0xA5;

const char* const NAMES[8] = {
    "a",
    "data.bin",
    "dir/sub/file.txt",
    "x.tar.gz",
    " ",
    "nnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnn", // the longest
    "\xff\x01\x7f",
    "..",
};

// Every code a call returns is one of the public ones and has its text.
int code(int rc)
{
    require(rc >= KELB_MORE && rc <= KELB_CANCELLED, "a public result code");
    const char* text = kelb_result_message(rc);
    require(text != nullptr && text[0] != '\0', "a result code has a message");
    return rc;
}

// The record of a call on a context tells the code it returned, and has a
// reason of one line for every failure; a success has none, or a remark
// (bytes after the data), never a system error; a call to come again has
// nothing.
int recorded(int rc, const kelb_error* e)
{
    code(rc);
    require(e != nullptr && e->code == rc && e->file != nullptr && e->reason != nullptr,
            "the record tells the last call's code");
    require((rc <= KELB_OK || e->reason[0] != '\0') && strchr(e->reason, '\n') == nullptr,
            "a reason of one line for every failure");
    require(rc != KELB_MORE || (e->reason[0] == '\0' && e->file[0] == '\0'), "a call to come again says nothing");
    require(rc > KELB_OK || e->system_error == 0, "a success names no system error");
    require(rc > KELB_OK || e->reason[0] != '\0' || e->file[0] == '\0', "a success without a remark names no file");
    return rc;
}

// A caller's buffer of cap bytes, all canary, with GUARD poisoned canary bytes
// behind it; or no buffer at all (NULL, capacity 0).
struct buffer {
    unsigned char* bytes = nullptr;
    size_t cap = 0;

    buffer(size_t capacity, bool null) : cap(capacity)
    {
        if (null)
            return;
        bytes = static_cast<unsigned char*>(malloc(cap + GUARD));
        if (bytes == nullptr)
            abort();
        memset(bytes, CANARY, cap + GUARD);
        ASAN_POISON_MEMORY_REGION(bytes + cap, GUARD);
    }
    ~buffer()
    {
        if (bytes != nullptr) {
            ASAN_UNPOISON_MEMORY_REGION(bytes + cap, GUARD);
            free(bytes);
        }
    }
    buffer(const buffer&) = delete;
    buffer& operator=(const buffer&) = delete;

    // All canary: the first byte is, and every byte equals the next. One
    // memcmp instead of a loop the coverage instrumentation would trace.
    bool untouched_from(size_t from, size_t to) const
    {
        return from >= to || (bytes[from] == CANARY && memcmp(bytes + from, bytes + from + 1, to - from - 1) == 0);
    }
    // Nothing written behind the capacity.
    bool guard_intact() const
    {
        if (bytes == nullptr)
            return true;
        ASAN_UNPOISON_MEMORY_REGION(bytes + cap, GUARD);
        bool intact = untouched_from(cap, cap + GUARD);
        ASAN_POISON_MEMORY_REGION(bytes + cap, GUARD);
        return intact;
    }
    bool untouched() const { return bytes == nullptr || untouched_from(0, cap); }
};

// The capacities a caller may offer around the exact size needed.
struct capacity {
    size_t cap;
    bool null;
};

capacity pick_capacity(unsigned choice, size_t exact, size_t bound)
{
    switch (choice & 7) {
    case 0: return {0, true};
    case 1: return {0, false};
    case 2: return {1, false};
    case 3: return {exact > 0 ? exact - 1 : 0, false};
    case 4: return {exact, false};
    case 5: return {exact + 1, false};
    case 6: return {bound, false};
    default: return {exact / 2, false};
    }
}

unsigned long long pick_limit(unsigned choice, unsigned long long exact)
{
    switch (choice & 3) {
    case 0: return KELB_DEFAULT_EXPAND_LIMIT;
    case 1: return exact > 0 ? exact - 1 : 0;
    case 2: return exact;
    default: return KELB_MAX_INPUT_LEN;
    }
}

size_t piece_size(unsigned choice)
{
    static const size_t sizes[16] = {1, 2, 3, 5, 8, 13, 31, 64, 100, 255, 256, 1000, 2048, 4097, 65536, SIZE_MAX};
    return sizes[choice & 15];
}

struct contexts {
    kelb_compressor* compressor[2];
    kelb_expander* expander[2];
    kelb_dstream* stream;
    // The stored name each expander must report: that of its last success.
    std::vector<char> last_name[2];
};

contexts& reused()
{
    static contexts* c = [] {
        auto* made = new contexts{};
        for (int t = 0; t < 2; ++t) {
            made->compressor[t] = kelb_compressor_create(t + 1);
            made->expander[t] = kelb_expander_create(t + 1);
            require(made->compressor[t] != nullptr && made->expander[t] != nullptr, "contexts are made");
            require(strcmp(kelb_expander_stored_name(made->expander[t]), "") == 0,
                    "no stored name before the first expansion");
            made->last_name[t].push_back('\0');
        }
        made->stream = kelb_dstream_create();
        require(made->stream != nullptr, "a stream is made");
        return made;
    }();
    return *c;
}

// What the header announces, read as any program reading the format would:
// "Kel", style, name length n (1..66), the name, the 4-byte little-endian
// original length.
struct announcement {
    bool known = false;
    unsigned long long size = 0;
    std::vector<char> name; // as held, up to a zero byte, with a zero behind it
};

announcement announced(const uint8_t* p, size_t len)
{
    announcement a;
    if (len < 5 || memcmp(p, "Kel", 3) != 0)
        return a;
    size_t n = p[4];
    if (n == 0 || n > KELB_MAX_NAME_LEN || len < 9 + n)
        return a;
    a.known = true;
    a.size = static_cast<unsigned long long>(p[5 + n]) | static_cast<unsigned long long>(p[6 + n]) << 8 |
             static_cast<unsigned long long>(p[7 + n]) << 16 |
             static_cast<unsigned long long>(p[8 + n]) << 24;
    for (size_t i = 0; i < n && p[5 + i] != 0; ++i)
        a.name.push_back(static_cast<char>(p[5 + i]));
    a.name.push_back('\0');
    return a;
}

struct expansion {
    int rc;
    std::vector<unsigned char> bytes;
};

// The allocating expansion, checked against its documented refusal.
expansion expand_alloc(kelb_expander* e, const uint8_t* in, size_t len, unsigned long long claim, bool known)
{
    void* out = reinterpret_cast<void*>(1);
    size_t out_len = 1;
    expansion x{recorded(kelb_expand_alloc(e, len ? in : nullptr, len, &out, &out_len), kelb_expander_last_error(e)),
                {}};
    if (x.rc != KELB_OK) {
        require(out == nullptr && out_len == 0, "a failed allocating call hands out nothing");
        require(!known || claim <= kelb_expander_limit(e) || x.rc == KELB_NO_MEMORY,
                "an announcement above the limit is a memory error");
        return x;
    }
    require(known && claim <= kelb_expander_limit(e), "only a file within the limit expands");
    require(out != nullptr && out_len == claim, "the announced length, in memory of its own");
    x.bytes.assign(static_cast<unsigned char*>(out), static_cast<unsigned char*>(out) + out_len);
    kelb_free(out);
    return x;
}

// An expansion into the caller's buffer of this capacity.
expansion expand_into(kelb_expander* e, const uint8_t* in, size_t len, capacity c,
                      unsigned long long claim, bool known)
{
    buffer out(c.cap, c.null);
    size_t out_len = 7;
    expansion x{recorded(kelb_expand(e, len ? in : nullptr, len, out.bytes, out.cap, &out_len),
                         kelb_expander_last_error(e)),
                {}};
    require(out.guard_intact(), "expansion writes nothing behind the capacity");
    if (x.rc == KELB_OK) {
        require(known && out_len == claim && claim <= c.cap, "success restores the announced length");
        x.bytes.assign(out.bytes, out.bytes + out_len);
    } else if (x.rc == KELB_NO_MEMORY && known && claim > c.cap) {
        require(out_len == claim, "a refused buffer learns the announced length");
        require(out.untouched(), "a refusal comes before anything is written");
    } else {
        require(out_len == 0, "a failure gives no length");
    }
    return x;
}

// The file streamed through s in pieces, into a guarded buffer.
expansion expand_stream(kelb_dstream* s, const uint8_t* in, size_t len, size_t in_piece,
                        size_t out_piece, bool with_empty_calls)
{
    require(code(kelb_dstream_reset(s)) == KELB_OK, "a stream resets");
    require(!kelb_dstream_done(s) && kelb_dstream_original_size(s) == 0 &&
                strcmp(kelb_dstream_stored_name(s), "") == 0,
            "a reset stream knows nothing of its file");
    size_t room = out_piece < 4096 ? out_piece : 4096;
    buffer out(room, false);
    {
        // Calls that cannot be taken change nothing: the expansion below
        // must still match the other forms.
        size_t used = 9, made = 9;
        require(code(kelb_dstream_feed(s, nullptr, 1, &used, out.bytes, room, &made)) == KELB_BAD_ARGS &&
                    code(kelb_dstream_feed(s, in, len, &used, nullptr, 1, &made)) == KELB_BAD_ARGS &&
                    code(kelb_dstream_finish(s, nullptr, 1, &made)) == KELB_BAD_ARGS && used == 0 && made == 0,
                "a null buffer with a length is refused");
    }
    expansion x{KELB_MORE, {}};
    size_t off = 0;
    bool from_feed = true;
    for (unsigned call = 0; off < len && x.rc == KELB_MORE; ++call) {
        const size_t n = in_piece < len - off ? in_piece : len - off;
        const bool empty = with_empty_calls && (call & 1) == 0;
        const size_t cap = empty ? 0 : room;
        size_t used = 9, made = 9;
        x.rc = recorded(kelb_dstream_feed(s, in + off, n, &used, empty ? nullptr : out.bytes, cap, &made),
                        kelb_dstream_last_error(s));
        require(used <= n && made <= cap && out.guard_intact(), "a call takes and gives no more than it may");
        require(x.rc != KELB_MORE || used == n || made == cap, "a call that asks again made what progress it could");
        x.bytes.insert(x.bytes.end(), out.bytes, out.bytes + made);
        off += used;
    }
    while (x.rc == KELB_MORE) {
        from_feed = false;
        size_t made = 9;
        x.rc = recorded(kelb_dstream_finish(s, out.bytes, room, &made), kelb_dstream_last_error(s));
        require(made <= room && out.guard_intact(), "finish gives no more than it may");
        require(x.rc != KELB_MORE || made == room, "finish asks again only with its room full");
        x.bytes.insert(x.bytes.end(), out.bytes, out.bytes + made);
        if (x.rc == KELB_MORE && len > 0) {
            size_t used = 9;
            made = 9;
            require(code(kelb_dstream_feed(s, in, 1, &used, out.bytes, room, &made)) == KELB_BAD_ARGS &&
                        used == 0 && made == 0,
                    "input after finish is refused");
        }
    }
    require(x.rc >= KELB_OK && x.rc != KELB_BAD_ARGS, "a file's result");
    require(kelb_dstream_done(s) == (x.rc == KELB_OK), "done exactly on success");
    if (x.rc != KELB_OK) {
        size_t used = 9, made = 9;
        int again = from_feed ? kelb_dstream_feed(s, nullptr, 0, &used, nullptr, 0, &made)
                              : kelb_dstream_finish(s, nullptr, 0, &made);
        require(code(again) == x.rc && made == 0, "a file's failure stays until reset");
    }
    return x;
}

// A caller's input of the payload in pieces of at most piece bytes, and a
// caller's output that keeps what it is given.
struct piece_reader {
    const uint8_t* data;
    size_t len;
    size_t piece;
    size_t at = 0;
    int rewinds = 0;
    static long long read(void* self, void* buf, size_t cap)
    {
        auto* r = static_cast<piece_reader*>(self);
        size_t n = r->len - r->at;
        n = n < cap ? n : cap;
        n = n < r->piece ? n : r->piece;
        if (n > 0)
            memcpy(buf, r->data + r->at, n);
        r->at += n;
        return static_cast<long long>(n);
    }
    static int rewind(void* self)
    {
        auto* r = static_cast<piece_reader*>(self);
        r->at = 0;
        ++r->rewinds;
        return 0;
    }
};

int keep(void* out, const void* buf, size_t len)
{
    auto* bytes = static_cast<std::vector<unsigned char>*>(out);
    bytes->insert(bytes->end(), static_cast<const unsigned char*>(buf), static_cast<const unsigned char*>(buf) + len);
    return 0;
}

// The payload restored through the callback form.
expansion expand_callbacks(kelb_expander* e, const uint8_t* in, size_t len, size_t piece)
{
    piece_reader r{in, len, piece};
    expansion x{KELB_MORE, {}};
    kelb_file_info info;
    x.rc = recorded(kelb_expand_cb(e, piece_reader::read, &r, keep, &x.bytes, &info), kelb_expander_last_error(e));
    if (x.rc != KELB_OK)
        x.bytes.clear();
    return x;
}

// The header read from the buffer agrees with what its bytes announce.
void check_header(kelb_expander* e, const uint8_t* in, size_t len, const announcement& a)
{
    kelb_header h;
    memset(&h, 0x5a, sizeof h);
    h.size = sizeof h;
    const int rc = recorded(kelb_read_header(e, len ? in : nullptr, len, &h), kelb_expander_last_error(e));
    require(rc == KELB_OK || rc == KELB_BAD_FORMAT || rc == KELB_IO_ERROR, "a header's result");
    if (rc != KELB_OK) {
        require(h.original_size == 0 && h.stored_name[0] == '\0', "a failed read fills nothing");
        return;
    }
    require(a.known && h.original_size == a.size && strcmp(h.stored_name, a.name.data()) == 0 &&
                h.stored_name_len >= 1 && h.stored_name_len <= KELB_MAX_NAME_LEN &&
                h.header_size == 9 + h.stored_name_len + (h.has_tree_size ? 4 : 0) && h.header_size <= len &&
                h.style == static_cast<signed char>(in[3]) && h.has_tree_size == (in[3] == 2),
            "the header says what its bytes say");
}

bool same(const expansion& a, const expansion& b)
{
    return a.rc == b.rc && (a.rc != KELB_OK || a.bytes == b.bytes);
}

// The name an expander reports is that of its last success.
void track_name(contexts& ctx, int t, const expansion& x, const std::vector<char>& name)
{
    if (x.rc == KELB_OK)
        ctx.last_name[t] = name;
    require(strcmp(kelb_expander_stored_name(ctx.expander[t]), ctx.last_name[t].data()) == 0,
            "the stored name of the last successful expansion");
}

// Calls the interface cannot take: refused with KELB_BAD_ARGS before any
// work, writing nothing but the zero lengths and null results they promise.
void check_refusals(contexts& ctx, int t, const uint8_t* data, size_t len)
{
    kelb_compressor* c = ctx.compressor[t];
    kelb_expander* e = ctx.expander[t];
    const uint8_t* in = len ? data : nullptr;
    unsigned char byte = CANARY;
    size_t n = 5;
    void* p = &byte;
    auto refused = [&](int rc) { return code(rc) == KELB_BAD_ARGS && byte == CANARY; };
    require(kelb_compressor_last_error(nullptr)->code == KELB_BAD_ARGS &&
                kelb_expander_last_error(nullptr)->reason[0] != '\0' &&
                kelb_dstream_last_error(nullptr)->code == KELB_BAD_ARGS,
            "a null context's record says so");
    auto nothing = [&] { return n == 0 && p == nullptr; };

    static const char too_long[] = "nnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnn";
    static_assert(sizeof too_long == KELB_MAX_NAME_LEN + 2, "one byte over the longest name");
    const struct {
        const char* name;
        int style;
    } bad[] = {{"", 0}, {too_long, 0}, {nullptr, 0}, {"a", 4}, {"a", -1}};
    for (const auto& b : bad) {
        n = 5;
        require(refused(kelb_compress(c, in, len, b.name, b.style, &byte, 1, &n)) && n == 0,
                "a bad name or style is refused");
        p = &byte;
        n = 5;
        require(refused(kelb_compress_alloc(c, in, len, b.name, b.style, &p, &n)) && nothing(),
                "a bad name or style is refused, allocating");
    }
    n = 5;
    require(refused(kelb_compress(nullptr, in, len, "a", 0, &byte, 1, &n)) && n == 0 &&
                refused(kelb_compress(c, nullptr, 1, "a", 0, &byte, 1, &n)) && n == 0 &&
                refused(kelb_compress(c, in, len, "a", 0, nullptr, 1, &n)) && n == 0 &&
                refused(kelb_compress(c, in, len, "a", 0, &byte, 1, nullptr)),
            "compression refuses null pointers it cannot take");
    p = &byte;
    require(refused(kelb_compress_alloc(nullptr, in, len, "a", 0, &p, &n)) && nothing() &&
                refused(kelb_compress_alloc(c, nullptr, 1, "a", 0, &p, &n)) && nothing() &&
                refused(kelb_compress_alloc(c, in, len, "a", 0, nullptr, &n)) &&
                refused(kelb_compress_alloc(c, in, len, "a", 0, &p, nullptr)) && p == nullptr,
            "allocating compression refuses null pointers");
    n = 5;
    require(refused(kelb_expand(nullptr, in, len, &byte, 1, &n)) && n == 0 &&
                refused(kelb_expand(e, nullptr, 1, &byte, 1, &n)) && n == 0 &&
                refused(kelb_expand(e, in, len, nullptr, 1, &n)) && n == 0 &&
                refused(kelb_expand(e, in, len, &byte, 1, nullptr)),
            "expansion refuses null pointers it cannot take");
    p = &byte;
    require(refused(kelb_expand_alloc(nullptr, in, len, &p, &n)) && nothing() &&
                refused(kelb_expand_alloc(e, nullptr, 1, &p, &n)) && nothing() &&
                refused(kelb_expand_alloc(e, in, len, nullptr, &n)) &&
                refused(kelb_expand_alloc(e, in, len, &p, nullptr)) && p == nullptr,
            "allocating expansion refuses null pointers");
    n = 5;
    require(refused(kelb_dstream_feed(nullptr, in, len, &n, &byte, 1, &n)) && n == 0 &&
                refused(kelb_dstream_finish(nullptr, &byte, 1, &n)) && n == 0 &&
                refused(kelb_dstream_reset(nullptr)) && kelb_dstream_done(nullptr) == 0 &&
                strcmp(kelb_dstream_stored_name(nullptr), "") == 0 && kelb_dstream_original_size(nullptr) == 0,
            "a null stream is refused");
    require(kelb_compressor_create(-1) == nullptr && kelb_expander_create(-1) == nullptr &&
                strcmp(kelb_expander_stored_name(nullptr), "") == 0 && kelb_expander_limit(nullptr) == 0,
            "no context of negative threads, nothing of a null one");
    kelb_free(nullptr);
    kelb_compressor_free(nullptr);
    kelb_expander_free(nullptr);
    kelb_dstream_free(nullptr);
}

void check_messages(int any)
{
    for (int rc = KELB_MORE; rc <= KELB_CANCELLED; ++rc)
        code(rc);
    const int others[] = {any, INT_MIN, INT_MAX, -2, 8};
    for (int rc : others) {
        const char* text = kelb_result_message(rc);
        require(text != nullptr, "every value has a message");
        require(rc < KELB_MORE || rc > KELB_CANCELLED || strcmp(text, "unknown result") != 0,
                "a known code's own text");
    }
}

// Compresses the payload every way and expands it back; returns nothing, the
// checks are the result.
void round_trip(contexts& ctx, int t, const uint8_t* data, size_t len, const char* name, int style,
                uint8_t caps, bool fresh)
{
    kelb_compressor* c = ctx.compressor[t];
    const size_t name_len = strlen(name);
    const unsigned long long bound = kelb_compress_bound(len, name_len);
    require(bound >= len + name_len && kelb_compress_bound(len, 0) == 0 &&
                kelb_compress_bound(len, KELB_MAX_NAME_LEN + 1) == 0 &&
                kelb_compress_bound(KELB_MAX_INPUT_LEN + 1ull, name_len) == 0,
            "the bound of a valid call only");
    const uint8_t* in = len ? data : nullptr;

    void* file = nullptr;
    size_t file_len = 0;
    require(recorded(kelb_compress_alloc(c, in, len, name, style, &file, &file_len),
                     kelb_compressor_last_error(c)) == KELB_OK,
            "any input compresses");
    require(file != nullptr && file_len <= bound && file_len >= 9 + name_len, "within the bound");
    const auto* made = static_cast<const unsigned char*>(file);

    if (fresh) {
        kelb_compressor* other = kelb_compressor_create(t + 1);
        void* again = nullptr;
        size_t again_len = 0;
        require(code(kelb_compress_alloc(other, in, len, name, style, &again, &again_len)) == KELB_OK &&
                    again_len == file_len && memcmp(again, file, file_len) == 0,
                "a fresh compressor writes what the reused one wrote");
        kelb_free(again);
        kelb_compressor_free(other);
    }

    {
        const capacity cc = pick_capacity(caps, file_len, static_cast<size_t>(bound));
        buffer out(cc.cap, cc.null);
        size_t out_len = 3;
        const int rc = recorded(kelb_compress(c, in, len, name, style, out.bytes, out.cap, &out_len),
                                kelb_compressor_last_error(c));
        require(out.guard_intact(), "compression writes nothing behind the capacity");
        if (cc.cap >= file_len)
            require(rc == KELB_OK && out_len == file_len && memcmp(out.bytes, made, file_len) == 0,
                    "a buffer that fits gets the same file");
        else
            require(rc == KELB_NO_MEMORY && out_len == file_len, "a short buffer is refused and told the size");
    }

    // Through the caller's functions: the same file, whatever the pieces.
    {
        piece_reader r{in, len, piece_size(caps)};
        std::vector<unsigned char> out;
        kelb_file_info info;
        require(recorded(kelb_compress_cb(c, piece_reader::read, piece_reader::rewind, &r, name, style, keep, &out,
                                          &info),
                         kelb_compressor_last_error(c)) == KELB_OK &&
                    r.rewinds == 1 && out.size() == file_len && memcmp(out.data(), made, file_len) == 0 &&
                    info.original_size == len && info.compressed_size == file_len,
                "the callback form writes the buffer form's file");
    }

    // Back again, with the expansion capacity and limit of the input.
    kelb_expander* e = ctx.expander[t];
    std::vector<char> stored(name, name + name_len + 1);
    const capacity ec = pick_capacity(caps >> 3, len, len + 64);
    expansion back = expand_into(e, made, file_len, ec, len, true);
    require(ec.cap >= len ? back.rc == KELB_OK && back.bytes.size() == len &&
                                (len == 0 || memcmp(back.bytes.data(), data, len) == 0)
                          : back.rc == KELB_NO_MEMORY,
            "the data comes back whenever it fits");
    track_name(ctx, t, back, stored);

    kelb_expander_set_limit(e, pick_limit(caps >> 6, len));
    require(kelb_expander_limit(e) == pick_limit(caps >> 6, len), "the limit set");
    back = expand_alloc(e, made, file_len, len, true);
    require(len <= kelb_expander_limit(e) ? back.rc == KELB_OK && back.bytes.size() == len &&
                                                (len == 0 || memcmp(back.bytes.data(), data, len) == 0)
                                          : back.rc == KELB_NO_MEMORY,
            "the data comes back within the limit");
    track_name(ctx, t, back, stored);
    kelb_free(file);
}

// The payload as a compressed file: the three forms of expansion agree.
void expand_raw(contexts& ctx, int t, const uint8_t* data, size_t len, uint8_t caps, uint8_t pieces,
                bool fresh)
{
    kelb_expander* e = ctx.expander[t];
    const announcement a = announced(data, len);
    const bool heavy = a.known && a.size > COUNT_CAP;

    expansion streamed{KELB_MORE, {}};
    if (!heavy) {
        kelb_dstream* s = fresh ? kelb_dstream_create() : ctx.stream;
        require(s != nullptr, "a stream is made");
        streamed = expand_stream(s, data, len, piece_size(pieces), piece_size(pieces >> 4), (caps & 1) != 0);
        if (streamed.rc == KELB_OK)
            require(a.known && kelb_dstream_original_size(s) == a.size &&
                        strcmp(kelb_dstream_stored_name(s), a.name.data()) == 0,
                    "a streamed file tells its header");
        if (fresh) {
            kelb_dstream_free(s);
            const expansion again = expand_stream(ctx.stream, data, len, 1, 3, false);
            require(again.rc == streamed.rc && again.bytes == streamed.bytes,
                    "a fresh stream and the reused one, whatever the pieces");
        }
    }

    check_header(e, data, len, a);
    if (!heavy) {
        // The expander's limit (left by an earlier input) holds here too:
        // a header over it is refused before a byte is written, unless the
        // header fails first, as the stream's does.
        const bool over = a.known && a.size > kelb_expander_limit(e);
        const expansion called = expand_callbacks(e, data, len, piece_size(pieces));
        if (over)
            require((called.rc == KELB_NO_MEMORY && called.bytes.empty()) ||
                        (called.rc == streamed.rc && called.rc != KELB_OK),
                    "a callback expansion over the limit is refused before it writes");
        else
            require(same(called, streamed), "callback and stream expansion agree");
    }

    const size_t exact = a.known ? static_cast<size_t>(a.size) : len;
    capacity ec = pick_capacity(caps >> 3, exact, exact + 64);
    if (heavy && ec.cap > len + 64)
        ec.cap = len + 64; // still short of the announcement

    const expansion into = expand_into(e, data, len, ec, a.size, a.known);
    track_name(ctx, t, into, a.name);
    if (!a.known || a.size <= ec.cap) {
        require(same(into, streamed), "buffer and stream expansion agree");
    } else {
        require(into.rc == KELB_NO_MEMORY || (!heavy && into.rc == streamed.rc && into.rc != KELB_OK) ||
                    (heavy && into.rc != KELB_OK),
                "a file announcing more than the buffer is refused, unless it fails first");
        require(streamed.rc != KELB_OK || into.rc == KELB_NO_MEMORY, "a good file too large is refused");
    }

    const unsigned long long limit = pick_limit(caps >> 6, a.size);
    if (heavy && limit >= a.size)
        return;
    kelb_expander_set_limit(e, limit);
    const expansion alloc = expand_alloc(e, data, len, a.size, a.known);
    track_name(ctx, t, alloc, a.name);
    if (!a.known || a.size <= limit)
        require(same(alloc, streamed), "allocating and stream expansion agree");
    else
        require(alloc.rc == KELB_NO_MEMORY, "an announcement above the limit is refused");

    if (fresh) {
        kelb_expander* other = kelb_expander_create(t + 1);
        require(other != nullptr, "an expander is made");
        kelb_expander_set_limit(other, limit);
        const expansion again = expand_alloc(other, data, len, a.size, a.known);
        require(same(again, alloc), "a fresh expander restores what the reused one restored");
        require(strcmp(kelb_expander_stored_name(other), again.rc == KELB_OK ? a.name.data() : "") == 0,
                "a fresh expander's name is that of its one success");
        kelb_expander_free(other);
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 3)
        return 0;
    const uint8_t opts = data[0], caps = data[1], pieces = data[2];
    data += 3;
    size -= 3;
    contexts& ctx = reused();
    check_messages(static_cast<int>(static_cast<unsigned>(opts) << 24 | static_cast<unsigned>(caps) << 8 | pieces));

    const int t = ((opts >> 2) & 3) == 3 ? 1 : 0;
    // Fresh contexts cost a quarter of an input's time: a quarter of the
    // inputs that ask for them get them, picked by a hash of the payload so
    // that an input always does the same.
    uint32_t hash = 2166136261u;
    for (size_t i = 0; i < size; ++i)
        hash = (hash ^ data[i]) * 16777619u;
    const bool fresh = (opts & 0x10) != 0 && (hash >> 30) == 0;
    check_refusals(ctx, t, data, size);
    round_trip(ctx, t, data, size, NAMES[opts >> 5], opts & 3, caps, fresh);
    expand_raw(ctx, t, data, size, caps, pieces, fresh);
    return 0;
}
