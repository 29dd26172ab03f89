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

// Runs pass(pool) on the context's pool and, while it ends for want of
// memory, again on half as many threads each time, down to one, as long as
// restart() makes a new start possible (the output cut back to where the
// pass began). The context's own threads are let go first: their stacks
// take room too. A pass that then succeeds leaves no cause behind.
template <class Pass, class Restart>
int with_fewer_threads(job_context::state& st, Pass&& pass, Restart&& restart)
{
    int rc = pass(st.pool);
    for (int threads = st.pool.threads(); rc == RC_NO_MEMORY && threads > 1 && restart();) {
        threads /= 2;
        st.pool.release();
        pool_holder fewer(threads);
        st.why.clear();
        rc = pass(fewer);
    }
    return rc;
}

} // namespace kelb
