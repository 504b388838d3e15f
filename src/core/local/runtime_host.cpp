/*
 * Adapts the shared local-model state to what the runner build's installs and the overview take.
 * The install host borrows the state's two locks by raw pointer and holds the state itself as
 * owner, so those pointers stay valid as long as the host does. The look-ups capture just the part
 * they read.
 */
#include "core/local/runtime_host.hpp"

#include "core/local/hardware.hpp"
#include "core/local/runner.hpp"
#include "core/local/state.hpp"
#include "core/runtime/downloads.hpp"
#include "core/runtime/runner_table.hpp"

namespace corvane {

ModelRuntimeHost model_runtime_host(const std::shared_ptr<LocalModelState>& state) {
    ModelRuntimeHost host;
    host.data_dir = state->data_dir;
    host.runners = state->runners;
    host.downloads = state->downloads;
    host.runner_start_lock = &state->runner_start_lock;
    host.runtime_install_lock = &state->runtime_install_lock;
    // Copied here: a later set_update_address reaches only hosts made after it.
    host.update_address = state->update_address();
    // Held weakly, so a copy of this callback alone does not keep the state alive; once the state
    // is gone it does nothing.
    host.forget_runner = [weak = std::weak_ptr<LocalModelState>(state)](bool runner_stopped) {
        auto s = weak.lock();
        if (!s) return;
        if (runner_stopped) s->set_current_model(std::nullopt);
        s->forget_working_settings();
    };
    host.blocking = state->blocking;
    host.owner = state;
    host.timings = state->download_timings;
    return host;
}

std::function<bool()> nvidia_probe(const std::shared_ptr<LocalModelState>& state) {
    return [sources = state->hardware.sources()] { return has_nvidia_gpu(sources); };
}

DownloadLookup download_lookup(const LocalModelState& state) {
    if (!state.downloads) return {};
    return [downloads = state.downloads](const std::string& key) { return download_registry_get(*downloads, key); };
}

OverviewSources overview_sources(const LocalModelState& state) {
    OverviewSources sources;
    sources.downloads = download_lookup(state);
    // Without a runner table this is false, and the null pointer is never dereferenced.
    sources.runner_running = state.runners && runner_status(*state.runners, kModelRunnerId).running;
    return sources;
}

}  // namespace corvane
