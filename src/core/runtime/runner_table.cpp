/*
 * Runs child processes under string ids and keeps each one's process, latest output and last exit
 * text in three separately locked maps. A start spawns the process and launches two detached
 * coroutines that feed its output streams into the log. No task here waits for a process to end by
 * itself: runner_status polls it, and the first call after the end moves the runner from children
 * to exits. A stop takes the child out of the map first and waits for it afterwards, holding no
 * lock.
 */
#include "core/runtime/runner_table.hpp"

#include <cerrno>
#include <csignal>
#include <cstring>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <spdlog/spdlog.h>

#include "core/common/error.hpp"
#include "core/common/process.hpp"
#include "core/common/times.hpp"
#include "core/config/paths.hpp"
#include "core/record/record_io.hpp"
#include "core/runtime/runner_codec.hpp"

namespace corvane::rec {

CVN_RECORD(RunnerStatus, required("running", &RunnerStatus::running), optional("pid", &RunnerStatus::pid),
           optional("started_at", &RunnerStatus::started_at), optional("exit", &RunnerStatus::exit),
           required("log", &RunnerStatus::log))
CVN_RECORD_INSTANTIATE(RunnerStatus)

}  // namespace corvane::rec

namespace corvane {

namespace asio = boost::asio;

namespace {

// Table, id and child are taken by value, so the detached coroutine keeps them alive after
// start_runner has returned and after the table has dropped the child; references could dangle.
asio::awaitable<void> collect_runner_output(std::shared_ptr<RunnerTable> table, std::string id,
                                            std::shared_ptr<ChildProcess> child, bool standard_error) {
    PipeReader& pipe = standard_error ? child->err() : child->out();
    try {
        while (auto line = co_await pipe.read_line()) runner_log_push(*table, id, std::move(*line));
    } catch (const std::exception&) {
        // A read error ends the collection of this stream; the runner's status tells what became of it.
    }
}

}  // namespace

nlohmann::ordered_json runner_status_to_json(const RunnerStatus& status) { return record_to_json(status); }

namespace {

// "exited: exit status: 3", "exited: signal: 9 (SIGKILL)" for a code or signal of an ended run.
std::string runner_exit_text(int code, int signal) {
    if (signal == 0) return fmt::format("exited: exit status: {}", code);
    // sigabbrev_np gives the name without "SIG" (9 is "KILL") and null for a number it has no name
    // for, hence the shorter form.
    const char* abbrev = ::sigabbrev_np(signal);
    return abbrev ? fmt::format("exited: signal: {} (SIG{})", signal, abbrev) : fmt::format("exited: signal: {}", signal);
}

}  // namespace

void runner_log_clear(RunnerTable& table, const std::string& id) {
    std::lock_guard logs(table.logs_mutex);
    table.logs.erase(id);
}

void runner_log_push(RunnerTable& table, const std::string& id, std::string line) {
    // Must come before the push, which moves the line away; it also keeps the program log's work
    // outside the lock.
    if (id == "media-engine") spdlog::info("engine: {}", line);
    std::lock_guard lock(table.logs_mutex);
    auto& ring = table.logs[id];
    ring.push_back(std::move(line));
    while (ring.size() > kRunnerLogLines) ring.pop_front();
}

RunnerStatus runner_status(RunnerTable& table, const std::string& id) {
    RunnerStatus status;
    // Held until the return, so no stop or second status call can remove the entry between
    // try_wait and the erase.
    std::lock_guard children(table.children_mutex);
    {
        std::lock_guard logs(table.logs_mutex);
        if (auto it = table.logs.find(id); it != table.logs.end()) status.log.assign(it->second.begin(), it->second.end());
    }
    if (auto it = table.children.find(id); it != table.children.end()) {
        std::optional<ExitStatus> ended = it->second.process->try_wait();
        if (!ended) {
            status.running = true;
            status.pid = static_cast<uint32_t>(it->second.process->pid());
            status.started_at = it->second.started_at;
        } else {
            // A status of neither an exit code nor a signal: something else reaped the process.
            std::string text = ended->code < 0 && ended->signal == 0
                                   ? "lost: " + os_error_text(ECHILD)
                                   : runner_exit_text(ended->code, ended->signal);
            // From here on the answer comes from exits: a run that ended with code 3 keeps
            // reporting "exited: exit status: 3" until the next successful start erases it.
            table.children.erase(it);
            // Released at the end of this branch. The lock below takes the same mutex, which is
            // not recursive, so a wider scope here would deadlock.
            std::lock_guard exits(table.exits_mutex);
            table.exits[id] = std::move(text);
        }
    }
    std::lock_guard exits(table.exits_mutex);
    if (auto it = table.exits.find(id); it != table.exits.end()) status.exit = it->second;
    return status;
}

asio::awaitable<void> start_runner(std::shared_ptr<RunnerTable> table, RunnerConfig config) {
    auto executor = co_await asio::this_coro::executor;
    // A co_await added below could resume on another thread, and a std::mutex must be unlocked by
    // the thread that locked it.
    std::lock_guard serial(table->start_mutex);  // no wait happens while it is held
    // The check also clears away a run that has ended, so a finished runner can be started again
    // under its id.
    if (runner_status(*table, config.id).running) co_return;

    ChildOptions options;
    options.argv.push_back(config.command);
    options.argv.insert(options.argv.end(), config.args.begin(), config.args.end());
    for (const auto& [name, value] : config.env) options.env.push_back(EnvChange{name, value});
    if (config.cwd) options.cwd = expand_home(*config.cwd);
    options.pipe_stdout = true;
    options.pipe_stderr = true;
    options.end_group_at_exit = true;

    std::shared_ptr<ChildProcess> child;
    try {
        child = ChildProcess::start(executor, std::move(options));
    } catch (const std::exception& e) {
        throw Error(fmt::format("could not start '{}': {}", config.command, e.what()));
    }
    {
        // Done only after the spawn succeeded: a failed start leaves the previous run's exit text
        // readable.
        std::lock_guard exits(table->exits_mutex);
        table->exits.erase(config.id);
    }
    // Command "ollama" with args {"serve"} gives "[started ollama serve]".
    std::string line = "[started " + config.command + " ";
    for (size_t i = 0; i < config.args.size(); ++i) {
        if (i) line += ' ';
        line += config.args[i];
    }
    line += ']';
    // Pushed before the collectors exist, so this line precedes the new run's output.
    runner_log_push(*table, config.id, std::move(line));
    // Each stream has its own reader; with one reader taking them in turn, a full stderr pipe
    // could block the program while stdout is silent.
    asio::co_spawn(executor, collect_runner_output(table, config.id, child, false), asio::detached);
    asio::co_spawn(executor, collect_runner_output(table, config.id, child, true), asio::detached);
    std::lock_guard children(table->children_mutex);
    table->children[config.id] = RunnerTable::Child{std::move(child), rfc3339(now())};
}

asio::awaitable<void> stop_runner(std::shared_ptr<RunnerTable> table, std::string id) {
    std::shared_ptr<ChildProcess> child;
    {
        std::lock_guard children(table->children_mutex);
        auto it = table->children.find(id);
        if (it == table->children.end()) co_return;
        // While the wait below goes on, a status call already finds no child, and a second stop
        // for the id returns at once.
        child = std::move(it->second.process);
        table->children.erase(it);
    }
    co_await child->stop(std::chrono::seconds(3));
    runner_log_push(*table, id, "[stopped]");
    std::lock_guard exits(table->exits_mutex);
    table->exits[id] = "stopped";
}

void stop_all_runners(RunnerTable& table) {
    std::lock_guard children(table.children_mutex);
    // No log line or exit text is written on this path, unlike in stop_runner.
    for (auto& [id, child] : table.children) child.process->send_signal(SIGKILL);
    table.children.clear();
}

}  // namespace corvane
