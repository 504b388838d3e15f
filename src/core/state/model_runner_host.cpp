#include "core/state/model_runner_host.hpp"

#include "core/common/error.hpp"
#include "core/local/runtime_host.hpp"
#include "core/runtime/runner_table.hpp"

namespace corvane {

namespace asio = boost::asio;

namespace {

// The host's operations are plain functions that hand back a coroutine owning its own arguments: a
// caller may run one detached (a runner stopped in the background), so nothing of it may live in
// the host's function objects, which go when the state goes.
asio::awaitable<void> ensure_runtime_of(std::weak_ptr<LocalModelState> weak, bool start_lock_held) {
    auto state = weak.lock();
    if (!state) throw Error("the program is ending");
    co_await ensure_model_runtime(model_runtime_host(state), start_lock_held);
}

}  // namespace

std::shared_ptr<const ModelRunnerHost> node_model_runner_host(const std::shared_ptr<LocalModelState>& state) {
    auto host = std::make_shared<ModelRunnerHost>();
    std::weak_ptr<LocalModelState> weak = state;
    std::shared_ptr<RunnerTable> table = state->runners;
    host->start = [table](RunnerConfig config) { return start_runner(table, std::move(config)); };
    host->stop = [table](std::string id) { return stop_runner(table, std::move(id)); };
    host->status = [table](const std::string& id) {
        RunnerStatus status = runner_status(*table, id);
        return RunnerRun{status.running, std::move(status.log)};
    };
    host->ensure_runtime = [weak](bool start_lock_held) { return ensure_runtime_of(weak, start_lock_held); };
    return host;
}

}  // namespace corvane
