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

bool valid_name(const std::string& name)
{
    return !name.empty() && name.size() <= static_cast<size_t>(MAX_FNAME_LEN) &&
           name.find('\0') == std::string::npos;
}

int compress_job(job_context& ctx, const void* data, size_t len, const std::string& stored_name,
                 int style, byte_sink& out, uint64_t* needed)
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

    uint8_t front[MAX_FRONT_LEN];
    size_t front_len = 0;
    const int front_rc = write_front(header, counts, front, sizeof front, front_len);
    tree_ptr tree(header.tree);
    if (front_rc != RC_OK)
        return front_rc;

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
    const uint64_t total = front_len + (data_bits + 7) / 8;
    if (needed != nullptr)
        *needed = total;
    if (!out.reserve(total))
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
               std::string* stored_name, uint64_t* announced)
{
    const auto* bytes = static_cast<const uint8_t*>(data);
    file_header header{};
    header.tree = node_null();
    size_t header_len = 0;
    int rc = read_header_from(bytes, len, header, header_len);
    if (announced != nullptr && header_holds_size(header, header_len))
        *announced = header.size;
    if (rc != RC_OK)
        return rc;
    size_t tree_len = 0;
    rc = read_tree_from(bytes + header_len, len - header_len, header.tree, tree_len);
    tree_ptr tree(header.tree);
    if (rc != RC_OK)
        return rc;
    if (header.size > out.room() || !out.reserve(header.size))
        return RC_NO_MEMORY;

    const size_t data_at = header_len + tree_len;
    byte_source in = byte_source::of_memory(bytes + data_at, len - data_at);
    decode_options options;
    options.pool = &ctx.internals().pool;
    rc = decode_section(in, out, tree.get(), header.size, options);
    if (rc != RC_OK)
        return rc;
    if (stored_name != nullptr)
        stored_name->assign(header.name, header.n);
    return RC_OK;
}

} // namespace

uint64_t compress_bound(uint64_t len, size_t name_len) noexcept
{
    return header_length(SAVED_SIZE, name_len) + MAX_TREE_LEN + len;
}

int compress_memory(job_context& ctx, const void* data, size_t len, const std::string& stored_name,
                    int style, byte_sink& out, uint64_t* needed) noexcept
{
    if ((data == nullptr && len != 0) || !valid_name(stored_name) || !valid_style(style))
        return RC_BAD_ARGS;
    if (len > MAX_INPUT_LEN)
        return RC_IO_ERROR;
    try {
        return public_code(compress_job(ctx, data, len, stored_name, style, out, needed));
    } catch (const std::bad_alloc&) {
        return RC_NO_MEMORY;
    }
}

int expand_memory(job_context& ctx, const void* data, size_t len, byte_sink& out,
                  std::string* stored_name, uint64_t* announced) noexcept
{
    if (data == nullptr && len != 0)
        return RC_BAD_ARGS;
    try {
        return public_code(expand_job(ctx, data, len, out, stored_name, announced));
    } catch (const std::bad_alloc&) {
        return RC_NO_MEMORY;
    }
}

} // namespace kelb
