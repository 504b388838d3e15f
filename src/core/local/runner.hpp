// The model runner: llama.cpp's llama-server, run as the supervised runner "local-runtime" on
// 127.0.0.1 (port 7791, or MG_RUNNER_PORT), serving one model at a time. This module chooses the
// context size and the command line, makes sure the runner serves a requested model (installing
// the runner build when it is missing, reusing a runner that serves the model, else restarting it
// with up to three settings, each smaller than the last), keeps the installed build current in the
// background, and turns the runner's output into the message a person reads when loading fails.
//
// start_local_runner holds the state's runner start lock for its whole run; it never leaves the
// current-model record naming a model that failed to load, and it starts nothing for a name that is
// not a plain installed model file name. The runner table and the runner build's install are the
// runtimes module's: the model runner reaches them through the state's ModelRunnerHost.
#pragma once
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "core/config/records.hpp"
#include "core/local/state.hpp"

namespace corvane {

class HttpClient;

inline constexpr const char* kModelRunnerId = "local-runtime";
inline constexpr const char* kModelRunnerName = "Local model runtime";

// What the runner table tells of one runner: whether it runs and its latest output lines, oldest
// first.
struct RunnerRun {
    bool running = false;
    std::vector<std::string> log;
};

// What the model runner uses of the runner table and of the runner build's install, both kept by
// the runtimes module; the node hands them to the local-model state, tests hand their own.
struct ModelRunnerHost {
    // Starts a runner from its settings; throws Error ("could not start '<command>': <error>").
    std::function<boost::asio::awaitable<void>(RunnerConfig config)> start;
    // Stops the runner and completes once it is gone; nothing happens when it does not run.
    std::function<boost::asio::awaitable<void>(std::string id)> stop;
    // The runner's state now. Never fails.
    std::function<RunnerRun(const std::string& id)> status;
    // Makes sure the wanted runner build is installed, under the runtime install lock; the flag
    // says the caller holds the runner start lock. Throws Error with the install's text.
    std::function<boost::asio::awaitable<void>(bool start_lock_held)> ensure_runtime;
};

// The context size for a model: what this computer's memory leaves beyond the model and 4 GiB,
// at most 32768 and the trained length, at least 8192 or the trained length when smaller; 8192
// without the header's attention figures. Blocking.
uint32_t context_size_for_model(const LocalModelState& state, std::string_view file);

// The runner's settings and arguments for a model. Blocking (it probes the hardware and looks for
// the picture part).
RunnerConfig model_runner_config(const LocalModelState& state, std::string_view file, uint32_t context,
                                 std::optional<uint32_t> layers, const std::optional<fs::path>& template_override);

// The settings start_local_runner tries in order: the context size with automatic layers, 4096
// automatic when the size is above 4096, then the smaller of the size and 4096 on the processor;
// the list starts at `remembered` when it holds it.
std::vector<RunnerSettings> runner_settings_to_try(uint32_t context, const std::optional<RunnerSettings>& remembered);

// Makes sure the runner is up and serves the model with this template override: reuses a running
// runner that serves it, else restarts it with each of runner_settings_to_try until one answers
// /health (moving on only after running out of memory) and remembers the one that worked. Throws
// Error with a text meant for the person ("The model file <file> is not on this computer any
// more.", "Setting up the model runner failed ...", runner_failure_message, or the start's error).
// A `context` of 0 is worked out from the model's header, and only when the runner must start: a
// caller whose model is already served need not read the file for it.
// `client` (the engine state's) asks /health.
boost::asio::awaitable<void> start_local_runner(std::shared_ptr<LocalModelState> state, std::shared_ptr<HttpClient> client,
                                                std::string file, uint32_t context,
                                                std::optional<fs::path> template_override);

// When the runner serves this file: clears the record and stops the runner in the background (on
// `executor`). Returns at once.
void release_runner_model(const std::shared_ptr<LocalModelState>& state, const std::string& file,
                          const boost::asio::any_io_executor& executor);

// The node's background check: `delay` after start (5 s), then every `interval` (a day), or `retry`
// (600 s) after a failed check, installs a missing runner build and replaces an older one while no
// model runner runs. Each check's failure is kept in the state (runtime_failure), and cleared by
// one that works. (No default arguments: g++ 12 destroys a defaulted argument of a coroutine
// twice.)
boost::asio::awaitable<void> model_runtime_keeper(std::shared_ptr<LocalModelState> state,
                                                  std::chrono::milliseconds delay, std::chrono::milliseconds retry,
                                                  std::chrono::milliseconds interval);

// The telling lines of the latest run's output (only lines after the last "[started " line), at
// most four, joined with " | ".
std::string runner_failure_lines(const std::vector<std::string>& lines);
bool runner_unreadable_model(std::string_view text);
bool runner_out_of_memory(std::string_view text);
// The message for a person when loading `file` failed with `details`.
std::string runner_failure_message(std::string_view file, std::string_view details, uint16_t port);

}  // namespace corvane
