// How the node's model runner reaches the runner table and the runner build's install: the
// ModelRunnerHost of the process's local-model state, made over the state's own runner table and
// the install host of core/local/runtime_host. The host holds the state weakly, so the state may
// own it.
#pragma once
#include <memory>

#include "core/local/runner.hpp"
#include "core/runtime/llama_install.hpp"

namespace corvane {

// The host the node hands the local-model state once, when it is made.
std::shared_ptr<const ModelRunnerHost> node_model_runner_host(const std::shared_ptr<LocalModelState>& state);

}  // namespace corvane
