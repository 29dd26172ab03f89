// What a job_context holds, for the jobs that run on it: the memory jobs
// and the file jobs hand its pool to the engines.
#pragma once

#include "cause.h"
#include "api/jobs.h"
#include "platform/work_pool.h"

namespace kelb {

// The reason of a file job whose input changed while the job read it.
inline constexpr const char* CHANGED_WHILE_READ = "changed while it was read";

struct job_context::state {
    job_options options;
    pool_holder pool;
    cause why; // of the last job

    explicit state(const job_options& o) : options(o), pool(o.threads) {}
};

} // namespace kelb
