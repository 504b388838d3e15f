/*
 * Bundles the local model state into two hosts that model code works through: one with the data,
 * locks and callbacks for preparing the runtime, and one with start, stop, status and
 * ensure-runtime. The ensure step builds a fresh runtime host on each call. Callbacks that need
 * the whole state hold it weakly, while those that need only the runner table share its ownership.
 */
#include "core/engine/model_runner_host.hpp"

#include "core/common/error.hpp"
#include "core/runtime/runner_table.hpp"

namespace corvane {

namespace asio = boost::asio;

ModelRuntimeHost model_runtime_host(const std::shared_ptr<LocalModelState>& state) {
    ModelRuntimeHost host;
    host.data_dir = state->data_dir;
    host.runners = state->runners;
    host.downloads = state->downloads;
    // Both locks are passed as addresses inside the state, so they are valid only while the state
    // lives.
    host.runner_start_lock = &state->runner_start_lock;
    host.runtime_install_lock = &state->runtime_install_lock;
    host.update_address = state->update_address();
    std::weak_ptr<LocalModelState> weak = state;
    host.forget_runner = [weak](bool runner_stopped) {
        auto s = weak.lock();
        if (!s) return;
        // The current model is cleared only after a real stop, but the working settings are
        // forgotten either way.
        if (runner_stopped) s->set_current_model(std::nullopt);
        s->forget_working_settings();
    };
    host.blocking = state->blocking;
    host.owner = state;
    host.timings = state->download_timings;
    return host;
}

std::shared_ptr<const ModelRunnerHost> node_model_runner_host(const std::shared_ptr<LocalModelState>& state) {
    auto host = std::make_shared<ModelRunnerHost>();
    std::weak_ptr<LocalModelState> weak = state;
    std::shared_ptr<RunnerTable> table = state->runners;
    // The coroutine reads `table` from the lambda object, so that object must outlive the
    // awaitable.
    host->start = [table](RunnerConfig config) -> asio::awaitable<void> { co_await start_runner(table, std::move(config)); };
    host->stop = [table](std::string id) -> asio::awaitable<void> { co_await stop_runner(table, std::move(id)); };
    host->status = [table](const std::string& id) {
        RunnerStatus status = runner_status(*table, id);
        return RunnerRun{status.running, std::move(status.log)};
    };
    host->ensure_runtime = [weak](bool start_lock_held) -> asio::awaitable<void> {
        // The strong pointer sits in the coroutine frame and keeps the state, with its locks,
        // alive across the wait below.
        auto s = weak.lock();
        if (!s) throw Error("the program is ending");
        co_await ensure_model_runtime(model_runtime_host(s), start_lock_held);
    };
    return host;
}

}  // namespace corvane
