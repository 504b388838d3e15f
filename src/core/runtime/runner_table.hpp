// The runner table: the long-lived helper programs the node starts and supervises (the model runner
// "local-runtime", the media engine "media-engine", training jobs "train-...", and the runners the
// person configures). It starts a runner from its RunnerConfig, reports its status with the latest
// lines of its output, stops it, and stops every runner when the program ends. It knows nothing of
// what the programs do: readiness is the callers' business.
//
// Each runner gets its own process group; a stop signals the group (SIGTERM, about 3 s, SIGKILL), so
// whatever it started ends with it. Its output is read to the end whatever it holds (bytes that are
// not UTF-8 become U+FFFD, lines are cut at 64 KiB): an unread pipe would stop the runner.
//
// Locks: children, logs and exits each have their own mutex, held only for short work and never
// across a wait; children is taken before logs and before exits; logs and exits are never held
// together.
#pragma once
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json_fwd.hpp>

#include "core/config/records.hpp"

namespace corvane {

class ChildProcess;

inline constexpr std::size_t kRunnerLogLines = 400;

struct RunnerTable {
    struct Child {
        std::shared_ptr<ChildProcess> process;
        std::string started_at;  // RFC 3339, UTC, "+00:00"
    };
    std::mutex start_mutex;     // serialises the check-and-spawn of starts; taken before the others
    std::mutex children_mutex;  // guards `children`; taken before the two below
    std::map<std::string, Child> children;
    std::mutex logs_mutex;  // guards `logs`
    std::map<std::string, std::deque<std::string>> logs;  // the last 400 lines per runner, oldest first
    std::mutex exits_mutex;  // guards `exits`
    std::map<std::string, std::string> exits;  // the exit text of each runner's last run
};

struct RunnerStatus {
    bool running = false;
    std::optional<uint32_t> pid;
    std::optional<std::string> started_at;
    std::optional<std::string> exit;
    std::vector<std::string> log;
    bool operator==(const RunnerStatus&) const = default;
};

// {"running", "pid", "started_at", "exit", "log"} in this order, absent values as null.
nlohmann::ordered_json runner_status_to_json(const RunnerStatus& status);

// Starts the runner unless it already runs (then nothing happens). Its output is collected by tasks
// on the calling coroutine's executor. Throws Error "could not start '<command>': <system error>"
// and records nothing when the program cannot be started.
boost::asio::awaitable<void> start_runner(std::shared_ptr<RunnerTable> table, RunnerConfig config);

// The runner's state; notices an end by itself ("exited: exit status: 3"). Never fails.
RunnerStatus runner_status(RunnerTable& table, const std::string& id);

// Stops the runner and completes once it is gone: "[stopped]" in its log, exit text "stopped".
// Nothing happens for an id that does not run.
boost::asio::awaitable<void> stop_runner(std::shared_ptr<RunnerTable> table, std::string id);

// SIGKILL to every runner's group without waiting; the table forgets them. For the program's exit.
void stop_all_runners(RunnerTable& table);

// Forgets the lines kept of a runner's earlier runs (a training job started again under its id reads
// only its own run's output).
void runner_log_clear(RunnerTable& table, const std::string& id);

// Appends a line to a runner's log (the last 400 kept). Lines of "media-engine" also go to the
// program log as "engine: <line>".
void runner_log_push(RunnerTable& table, const std::string& id, std::string line);

}  // namespace corvane
