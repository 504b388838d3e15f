#include "core/training/stop.hpp"

#include "core/common/blocking.hpp"
#include "core/common/times.hpp"
#include "core/state/state.hpp"
#include "core/runtime/runner_table.hpp"
#include "core/training/jobs.hpp"

namespace corvane {

boost::asio::awaitable<void> stop_training(std::shared_ptr<EngineState> state, std::shared_ptr<BlockingPool> blocking,
                                           std::string name) {
    auto open = [paths = state->app_paths, name] {
        std::optional<Job> job = read_job(paths, name);
        return job && !job->finished;
    };
    const bool was_open = co_await run_blocking(*blocking, std::move(open));
    auto stopping = stop_runner(state->runner_table, training_runner_id(name));
    co_await std::move(stopping);
    // The follower may close the job between the process's end and this mark: an end without a
    // result that it wrote after the stop began is the stop's own.
    auto mark = [paths = state->app_paths, name, was_open] {
        std::lock_guard record(job_record_lock());
        std::optional<Job> job = read_job(paths, name);
        if (!job) return;
        if (job->finished && !(was_open && job->stage == "failed" && !job->result)) return;
        if (!job->finished) job->finished = rfc3339(now());
        job->stage = "failed";
        job->error = "Stopped by you.";
        write_job(paths, *job);
    };
    co_await run_blocking(*blocking, std::move(mark));
}

}  // namespace corvane
