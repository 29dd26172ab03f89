// Stand-in bodies of the memory jobs (api/jobs.h) over the vector-based
// buffer functions, so that the C interface runs before the engines' own
// memory paths arrive. Same results and bytes; not the same memory use.
#include "api/jobs_staging.h"

#include <cstring>
#include <vector>

#include "api/api.h"
#include "result.h"

namespace kelb {

struct job_context::state {
    job_options options;
};

job_context::job_context(const job_options& options) : state_(std::make_unique<state>())
{
    set_options(options);
}

job_context::~job_context() = default;

const job_options& job_context::options() const noexcept
{
    return state_->options;
}

void job_context::set_options(const job_options& options) noexcept
{
    state_->options = options;
}

job_context::state& job_context::internals() noexcept
{
    return *state_;
}

bool byte_sink::write(const void* data, size_t len) noexcept
{
    if (len > room()) {
        over_limit_ = true;
        return false;
    }
    if (len != 0)
        std::memcpy(buf_ + written_, data, len);
    written_ += len;
    return true;
}

uint64_t compress_bound(uint64_t len, size_t name_len) noexcept
{
    // Header with the tree size field, the tree of 256 leaves (511 nodes of
    // 9 bits), and a data section no longer than the input: a complete code
    // is never longer on average than the 8-bit one it could have been.
    return 13 + name_len + (9 * 511 + 7) / 8 + len;
}

int compress_memory(job_context&, const void* data, size_t len, const std::string& stored_name,
                    int style, byte_sink& out)
{
    std::vector<unsigned char> packed;
    int code = compress_buffer(data, len, stored_name, packed, style);
    if (code != RC_OK)
        return code;
    return out.write(packed.data(), packed.size()) ? RC_OK : RC_NO_MEMORY;
}

int expand_memory(job_context&, const void* data, size_t len, byte_sink& out,
                  std::string* stored_name)
{
    std::vector<unsigned char> plain;
    int code = expand_buffer(data, len, plain, stored_name, out.room());
    if (code != RC_OK)
        return code;
    return out.write(plain.data(), plain.size()) ? RC_OK : RC_NO_MEMORY;
}

} // namespace kelb
