// The managed runtimes: their list with their state, and installs that stream their progress.
#pragma once
#include <memory>

#include "server/api/http.hpp"

namespace corvane {

struct NodeContext;
struct EngineState;
struct RuntimeInstall;

// GET /api/runtime: {"components", "engine_parts", "nvidia"}.
http::Answer get_runtime(std::shared_ptr<NodeContext> node, std::shared_ptr<EngineState> engine,
                         http::Request& request);
// POST /api/runtime/install: starts the component's install and streams its events.
http::Answer install_runtime(std::shared_ptr<NodeContext> node, std::shared_ptr<EngineState> engine,
                             RuntimeInstall body, http::Request& request);
// POST /api/local/runtime/install: reinstalls the model runner build and streams its events.
http::Answer install_local_runtime(std::shared_ptr<NodeContext> node, std::shared_ptr<EngineState> engine,
                                   http::Request& request);

}  // namespace corvane
