// The routes of the page for models that run on this computer: the local-models overview, stopping
// the model runner, and the model files of one model-hub repository ("Sizes").
#pragma once
#include <memory>

#include "server/api/http.hpp"

namespace corvane {

struct NodeContext;
struct EngineState;

// GET /api/local: the overview of the local models. Never fails.
http::Answer get_local_overview(std::shared_ptr<NodeContext> node, std::shared_ptr<EngineState> engine,
                                http::Request& request);
// POST /api/local/unload: stops the model runner and forgets its model; {"ok": true}.
http::Answer unload_local_runner(std::shared_ptr<NodeContext> node, std::shared_ptr<EngineState> engine,
                                 http::Request& request);
// GET /api/local/hub-files?repo=<owner/name>: the repository's model files, smallest first; 400 with
// the listing's failure.
http::Answer get_hub_files(std::shared_ptr<NodeContext> node, std::shared_ptr<EngineState> engine,
                           http::Request& request);

}  // namespace corvane
