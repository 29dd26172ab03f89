// Jobs on memory: the counting, the encoder and the decoder run straight on
// the caller's bytes, and header and tree are read and written in memory.
#include "api/jobs.h"

#include <cstring>
#include <new>

#include "bintree.h"
#include "format.h"
#include "header.h"
#include "result.h"
#include "tree_io.h"
#include "api/job_state.h"
#include "engine/code_table.h"
#include "engine/decode_fast.h"
#include "engine/encode_fast.h"
#include "engine/histogram.h"
#include "platform/files.h"

namespace kelb {

// Hands the options to state, whose constructor keeps a copy and also gives the thread count to
// the pool.
job_context::job_context(const job_options& options) : state_(std::make_unique<state>(options)) {}

// Defaulted here and not in the class because jobs.h only declares state, and unique_ptr needs the
// complete type to delete it.
job_context::~job_context() = default;

const job_options& job_context::options() const noexcept
{
    return state_->options;
}

void job_context::set_options(const job_options& options) noexcept
{
    state_->options = options;
    // The pool keeps a thread count of its own, so storing the options alone would leave later
    // jobs on the old number.
    state_->pool.set_threads(options.threads);
}

job_context::state& job_context::internals() noexcept
{
    return *state_;
}

cause& job_context::why() noexcept
{
    return state_->why;
}

namespace {

// A length the output has no room for.
std::string no_room(const char* what, uint64_t len, uint64_t room)
{
    return std::string(what) + " takes " + with_commas(len) + " bytes, more than the " + with_commas(room) +
           " there is room for";
}

// Goes over the input twice: once to count the bytes, from which tree and total length follow, and
// once to encode. Expects arguments that check_compress has passed.
int compress_job(job_context& ctx, const void* data, size_t len, const std::string& stored_name,
                 int style, byte_sink& out, uint64_t* needed)
{
    cause* why = &ctx.why();
    const auto* bytes = static_cast<const uint8_t*>(data);
    byte_counts counts{};
    byte_source counted = byte_source::of_memory(bytes, len);
    histogram_read(counted, len, counts, ctx.internals().pool);

    file_header header = header_for(stored_name, style, len);
    uint8_t front[MAX_FRONT_LEN];
    size_t front_len = 0;
    const int front_rc = write_front(header, counts, front, sizeof front, front_len, why);
    // Takes the tree over before the result is looked at, so that the early return frees it as
    // well.
    tree_ptr tree(header.tree);
    if (front_rc != RC_OK)
        return front_rc;

    // The whole file's length follows from the counts and the code lengths:
    // a sink that cannot take it refuses before a byte is written.
    uint64_t data_bits = 0;
    // An empty input has no codes to build: data_bits stays 0 and the total is the front alone.
    if (len > 0) {
        code_table table;
        build_code_table(tree.get(), table);
        data_bits = coded_bits(table, counts);
        if (data_bits == UINT64_MAX)
            return fail(why, RC_FAILED, "", "a byte value has no code");
    }
    // Rounds the bits up to whole bytes: 17 bits give (17 + 7) / 8 = 3.
    const uint64_t total = front_len + (data_bits + 7) / 8;
    // Must stay ahead of the room check, so that a refused caller still learns what size to
    // provide.
    if (needed != nullptr)
        *needed = total;
    if (total > out.room())
        return fail(why, RC_NO_MEMORY, "", no_room("the compressed file", total, out.room()));
    if (!out.reserve(total) || !out.write(front, front_len))
        return fail(why, RC_NO_MEMORY, "", "not enough memory");

    // The counting has read the first source, so the encoder gets a new one from the start of the
    // same bytes.
    byte_source in = byte_source::of_memory(bytes, len);
    encode_options options;
    options.pool = &ctx.internals().pool;
    options.why = why;
    return encode_section(in, out, tree.get(), header.size, options);
}

// Walks the input front to back: header, tree, then data, each part starting where the length of
// the one before it ends.
int expand_job(job_context& ctx, const void* data, size_t len, byte_sink& out,
               std::string* stored_name, uint64_t* announced)
{
    cause* why = &ctx.why();
    const auto* bytes = static_cast<const uint8_t*>(data);
    file_header header{};
    header.tree = node_null();
    size_t header_len = 0;
    int rc = read_header_from(bytes, len, header, header_len, nullptr, why);
    // Comes before the result check, because a header can fail after its size field was read.
    if (announced != nullptr && header_holds_size(header, header_len))
        *announced = header.size;
    if (rc != RC_OK)
        return rc;
    size_t tree_len = 0;
    rc = read_tree_from(bytes + header_len, len - header_len, header.tree, tree_len, nullptr, why);
    tree_ptr tree(header.tree);
    if (rc != RC_OK)
        return rc;
    if (header.size > out.room())
        return fail(why, RC_NO_MEMORY, "", no_room("the original", header.size, out.room()));
    if (!out.reserve(header.size))
        return fail(why, RC_NO_MEMORY, "", "not enough memory");

    const size_t data_at = header_len + tree_len;
    byte_source in = byte_source::of_memory(bytes + data_at, len - data_at);
    decode_options options;
    options.pool = &ctx.internals().pool;
    options.why = why;
    uint64_t section_len = 0;
    options.section_len = &section_len;
    rc = decode_section(in, out, tree.get(), header.size, options);
    if (rc != RC_OK)
        return rc;
    // UINT64_MAX has to be excluded first, as it would wrap the sum: with data_at 40 the result is
    // 39, and a false remark would follow. With data_at 40, section_len 100 and len 150, the
    // remark speaks of 10 bytes.
    if (section_len != UINT64_MAX && data_at + section_len < len)
        remark(why, "", bytes_after_data(len - data_at - section_len));
    // Reached only on success; after a failure the caller's string is unchanged.
    if (stored_name != nullptr)
        stored_name->assign(header.name, header.n);
    return RC_OK;
}

// The checks of a compression's arguments, each with its reason.
int check_compress(const void* data, size_t len, const std::string& stored_name, int style, cause* why)
{
    // A null pointer with length 0 is accepted as an empty input.
    if (data == nullptr && len != 0)
        return fail(why, RC_BAD_ARGS, "", "no input bytes (a null pointer) for a length of " + with_commas(len));
    if (stored_name.empty())
        return fail(why, RC_BAD_ARGS, "", "the stored name is empty");
    // header_for copies the name without a check of its own and keeps its length in 8 bits, so
    // this bound has to hold before it runs.
    if (stored_name.size() > static_cast<size_t>(MAX_FNAME_LEN))
        return fail(why, RC_BAD_ARGS, stored_name, "the name is longer than the 66 bytes a compressed file stores");
    if (stored_name.find('\0') != std::string::npos)
        return fail(why, RC_BAD_ARGS, "", "the stored name holds a zero byte");
    if (!valid_style(style))
        return fail(why, RC_BAD_ARGS, "", "the tree style " + std::to_string(style) + " is not one of 0 to 3");
    // The header's size field has 32 bits; header_for would silently cut a longer length.
    if (beyond_max_input(len))
        return fail(why, RC_IO_ERROR, "", "4 GiB or more cannot be stored");
    return RC_OK;
}

} // namespace

// Checks nothing itself: name, style and length must already be within their limits. The null tree
// marks that none has been made.
file_header header_for(const std::string& stored_name, int style, uint64_t len) noexcept
{
    file_header header{};
    header.style = static_cast<int8_t>(style == 0 ? SAVED_SIZE : style);
    header.n = static_cast<uint8_t>(stored_name.size());
    std::memcpy(header.name, stored_name.data(), stored_name.size());
    header.size = static_cast<uint32_t>(len);
    header.tree = node_null();
    return header;
}

uint64_t compress_bound(uint64_t len, size_t name_len) noexcept
{
    return header_length(SAVED_SIZE, name_len) + MAX_TREE_LEN + len;
}

// Only bad_alloc is turned into a result code. As the function is noexcept, any other exception
// leaving the try block would end the process.
int compress_memory(job_context& ctx, const void* data, size_t len, const std::string& stored_name,
                    int style, byte_sink& out, uint64_t* needed) noexcept
{
    // Fetched outside the try block so that the handler can record its cause there too.
    cause* why = &ctx.why();
    try {
        why->clear();
        const int rc = check_compress(data, len, stored_name, style, why);
        if (rc != RC_OK)
            return rc;
        return public_code(compress_job(ctx, data, len, stored_name, style, out, needed));
    } catch (const std::bad_alloc&) {
        return fail(why, RC_NO_MEMORY, "", "not enough memory");
    }
}

int expand_memory(job_context& ctx, const void* data, size_t len, byte_sink& out,
                  std::string* stored_name, uint64_t* announced) noexcept
{
    cause* why = &ctx.why();
    try {
        why->clear();
        if (data == nullptr && len != 0)
            return fail(why, RC_BAD_ARGS, "", "no input bytes (a null pointer) for a length of " + with_commas(len));
        // The name is copied out after decoding, so running out of memory there gives RC_NO_MEMORY
        // although out already holds the restored bytes.
        return public_code(expand_job(ctx, data, len, out, stored_name, announced));
    } catch (const std::bad_alloc&) {
        return fail(why, RC_NO_MEMORY, "", "not enough memory");
    }
}

} // namespace kelb
