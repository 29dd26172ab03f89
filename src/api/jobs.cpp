// Jobs on memory. The counting, the encoder and the decoder run straight on
// the caller's bytes; only the header and the tree (under a kilobyte) go
// through the coding core's stream functions, on a stream over memory.
#include "api/jobs.h"

#include <cstdio>
#include <cstring>
#include <new>

#include "bintree.h"
#include "bufferio.h"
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

job_context::job_context(const job_options& options) : state_(std::make_unique<state>(options)) {}

job_context::~job_context() = default;

const job_options& job_context::options() const noexcept
{
    return state_->options;
}

void job_context::set_options(const job_options& options) noexcept
{
    state_->options = options;
    state_->pool.set_threads(options.threads);
}

job_context::state& job_context::internals() noexcept
{
    return *state_;
}

namespace {

// The header (at most 13 + MAX_FNAME_LEN bytes) and the largest tree, 511
// nodes of 9 bits.
constexpr size_t HEADER_MAX = 13 + MAX_FNAME_LEN;
constexpr size_t TREE_MAX = (511 * 9 + 7) / 8;

struct stream_closer {
    void operator()(FILE* stream) const { std::fclose(stream); }
};
using unique_stream = std::unique_ptr<FILE, stream_closer>;

bool valid_name(const std::string& name)
{
    return !name.empty() && name.size() <= static_cast<size_t>(MAX_FNAME_LEN) &&
           name.find('\0') == std::string::npos;
}

int compress_job(job_context& ctx, const void* data, size_t len, const std::string& stored_name,
                 int style, byte_sink& out)
{
    const auto* bytes = static_cast<const uint8_t*>(data);
    byte_counts counts{};
    byte_source counted = byte_source::of_memory(bytes, len);
    histogram_read(counted, len, counts, ctx.internals().pool);

    file_header header{};
    header.style = static_cast<int8_t>(style == 0 ? SAVED_SIZE : style);
    header.n = static_cast<uint8_t>(stored_name.size());
    std::memcpy(header.name, stored_name.data(), stored_name.size());
    header.size = static_cast<uint32_t>(len);
    header.tree = node_null();

    uint8_t front[HEADER_MAX + TREE_MAX + 16];
    size_t front_len = 0;
    tree_ptr tree;
    {
        unique_stream stream(memory_stream_for_writing(front, sizeof front));
        if (!stream)
            return RC_NO_MEMORY;
        bit_stream bits;
        int rc = write_header_and_tree(bits, stream.get(), header, counts);
        tree.reset(header.tree);
        if (rc != RC_OK)
            return rc;
        const int64_t at = memory_stream_length(stream.get());
        if (at < 0)
            return RC_FAILED;
        front_len = static_cast<size_t>(at);
    }

    // The whole file's length follows from the counts and the code lengths:
    // a sink that cannot take it refuses before a byte is written.
    uint64_t data_bits = 0;
    if (len > 0) {
        code_table table;
        build_code_table(tree.get(), table);
        data_bits = coded_bits(table, counts);
        if (data_bits == UINT64_MAX)
            return RC_FAILED;
    }
    if (!out.reserve(front_len + (data_bits + 7) / 8))
        return RC_NO_MEMORY;
    if (!out.write(front, front_len))
        return out.over_limit() ? RC_NO_MEMORY : RC_IO_ERROR;

    byte_source in = byte_source::of_memory(bytes, len);
    encode_options options;
    options.pool = &ctx.internals().pool;
    const int rc = encode_section(in, out, tree.get(), header.size, options);
    if (rc != RC_OK && out.over_limit())
        return RC_NO_MEMORY;
    return rc;
}

int expand_job(job_context& ctx, const void* data, size_t len, byte_sink& out,
               std::string* stored_name)
{
    // Nothing at all is a header that cannot be read.
    if (len == 0)
        return RC_IO_ERROR;
    file_header header{};
    tree_ptr tree;
    int64_t data_at = 0;
    {
        unique_stream stream(memory_stream(data, len));
        if (!stream)
            return RC_NO_MEMORY;
        header.tree = node_null();
        bit_stream bits;
        const int rc = read_header_and_tree(bits, stream.get(), header);
        tree.reset(header.tree);
        if (rc != RC_OK)
            return rc;
        data_at = memory_stream_length(stream.get());
        if (data_at < 0 || static_cast<uint64_t>(data_at) > len)
            return RC_FAILED;
    }
    if (header.size > out.room() || !out.reserve(header.size))
        return RC_NO_MEMORY;

    byte_source in = byte_source::of_memory(static_cast<const uint8_t*>(data) + data_at,
                                            len - static_cast<size_t>(data_at));
    decode_options options;
    options.pool = &ctx.internals().pool;
    const int rc = decode_section(in, out, tree.get(), header.size, options);
    if (rc != RC_OK)
        return rc;
    if (stored_name != nullptr)
        stored_name->assign(header.name, header.n);
    return RC_OK;
}

} // namespace

uint64_t compress_bound(uint64_t len, size_t name_len) noexcept
{
    return 13 + static_cast<uint64_t>(name_len) + TREE_MAX + len;
}

int compress_memory(job_context& ctx, const void* data, size_t len, const std::string& stored_name,
                    int style, byte_sink& out) noexcept
{
    if ((data == nullptr && len != 0) || !valid_name(stored_name) || !valid_style(style))
        return RC_BAD_ARGS;
    if (beyond_max_input(len))
        return RC_IO_ERROR;
    try {
        return public_code(compress_job(ctx, data, len, stored_name, style, out));
    } catch (const std::bad_alloc&) {
        return RC_NO_MEMORY;
    }
}

int expand_memory(job_context& ctx, const void* data, size_t len, byte_sink& out,
                  std::string* stored_name) noexcept
{
    if (data == nullptr && len != 0)
        return RC_BAD_ARGS;
    try {
        return public_code(expand_job(ctx, data, len, out, stored_name));
    } catch (const std::bad_alloc&) {
        return RC_NO_MEMORY;
    }
}

} // namespace kelb
