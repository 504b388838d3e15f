// POST /api/load-file: a copy the person already has (a runtime archive, model files, voice files)
// is checked and installed by a background job whose steps stream back as server-sent events.
#pragma once
#include <memory>

#include "server/api/http.hpp"

namespace corvane {

struct NodeContext;
struct EngineState;
struct LoadReq;

// Callers on this computer only: any other gets 403 {"error": "files are loaded on the computer
// itself"}, whatever key it holds.
http::Answer load_file_route(std::shared_ptr<NodeContext> node, std::shared_ptr<EngineState> engine, LoadReq body,
                             http::Request& request);

}  // namespace corvane
