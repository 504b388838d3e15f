// The local-model state seen from the runner build's installs: the one place that turns the state
// (its folders, runner table, download registry, locks, update address and workers) into the
// ModelRuntimeHost that install_llama_runtime, ensure_model_runtime and unpack_llama_runtime take.
#pragma once
#include <functional>
#include <memory>

#include "core/local/overview.hpp"
#include "core/runtime/llama_install.hpp"

namespace corvane {

struct LocalModelState;

// The host over the state's locks (runner start lock before install lock), its current update
// address, and a forget step that clears the current model when an install stopped the runner and
// every remembered runner setting in any case. The host keeps the state alive.
ModelRuntimeHost model_runtime_host(const std::shared_ptr<LocalModelState>& state);

// Whether this computer has an NVIDIA driver, asked with the state's hardware probe sources
// ("nvidia-smi -L"). Blocking.
std::function<bool()> nvidia_probe(const std::shared_ptr<LocalModelState>& state);

// Look-ups of the state's download registry (none: nothing downloads).
DownloadLookup download_lookup(const LocalModelState& state);

// What the overview reads of the runtimes: the download registry and whether the model runner runs.
OverviewSources overview_sources(const LocalModelState& state);

}  // namespace corvane
