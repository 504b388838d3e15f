// The media engine routes: its state (never starting it) and asking it to download a model.
#pragma once
#include <memory>

#include "server/api/http.hpp"

namespace corvane {

struct NodeContext;
struct EngineState;
struct EngineDl;

// GET /api/media/engine/status: {"download", "health", "running"}
http::Answer get_media_engine_status(std::shared_ptr<NodeContext> node, std::shared_ptr<EngineState> engine,
                                     http::Request& request);
// POST /api/media/engine/download: starts the engine when needed and asks it to fetch a model.
http::Answer start_media_engine_download(std::shared_ptr<NodeContext> node, std::shared_ptr<EngineState> engine,
                                         EngineDl body, http::Request& request);

}  // namespace corvane
