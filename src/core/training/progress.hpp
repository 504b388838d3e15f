// The follower of a training job: while the training script runs as a runner, every pass (2 s apart)
// reads the runner's retained output, folds the script's progress lines into job.json, and once the
// process has ended closes the job: done, with the result stored and the new model's metadata
// written for the model list, or failed, with a reason. At the close it also drops any runner entry
// of the job from config.toml.
//
// The follower never fails and reports to nobody: every file, metadata, reload and settings failure
// is passed over. Only the start of a job makes one; nobody waits for it.
//
// A record that the stop closed meanwhile keeps its `finished`, `stage` and `error` at the close
// (a result found is still stored), so "Stopped by you." stays.
#pragma once
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/training/jobs.hpp"

namespace corvane {

struct EngineState;
class BlockingPool;

// What the start hands the follower.
struct FollowedJob {
    std::string runner_id;     // "train-<slug>"
    std::string slug;          // the job's name, its folder and the stem of "<slug>.gguf" (the model's
                               // file unless the result's "final" names another)
    std::string start_file;    // the starting model's file name
    std::string dataset;       // the lesson book's name
    std::string display_name;  // the request's name as typed: the new model's display name
};

// Replays the retained output lines onto the job, oldest first: every progress line (a JSON object
// with "stage") sets `stage` (a text, else ""), `pct` (a number, else none) and `msg` (a text, else
// ""); a result line ({"result": ...}) is remembered, a later one replacing it. Everything else is
// passed over. Gives the last result's value as compact JSON text, or nothing.
std::optional<std::string> replay_progress(Job& job, const std::vector<std::string>& lines);

// Closes a job whose process has ended with no result: "done" stays done, "failed" takes `msg` as
// its error, any other stage becomes "failed" with the last four output lines (or "The engine
// stopped without finishing.") as the error, unless its message already says it was stopped.
void close_without_result(Job& job, const std::vector<std::string>& lines);

// What one pass found.
struct FollowPass {
    bool result = false;                    // the output holds a result
    std::optional<std::string> unreadable;  // why job.json could not be read (it was left as it is)
};

// One pass's file work: job.json read, the lines replayed onto it, and, when `closing`, the job
// closed and a new model registered; job.json is replaced only when the record changed. A job.json
// that is gone (the job was cleared) or cannot be read is never written: the pass leaves the folder
// as it is (the model is still registered at the close). Blocking.
FollowPass follow_pass(const AppPaths& paths, const FollowedJob& job, const std::vector<std::string>& lines,
                       bool closing);

// The follower task; ends by itself after closing the job.
boost::asio::awaitable<void> training_progress(std::shared_ptr<EngineState> state, std::shared_ptr<BlockingPool> blocking,
                                               FollowedJob job, std::chrono::milliseconds every);

}  // namespace corvane
