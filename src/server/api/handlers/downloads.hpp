// The download registry's routes: the list of every download and install that runs or failed, and
// the pause of one.
#pragma once
#include <memory>

#include "server/api/http.hpp"

namespace corvane {

struct NodeContext;
struct EngineState;
struct DlKey;

// GET /api/downloads: every registry entry, in key order.
http::Answer get_downloads(std::shared_ptr<NodeContext> node, std::shared_ptr<EngineState> engine,
                           http::Request& request);
// POST /api/downloads/pause {"key"}: {"ok": whether a running download was asked to pause}.
http::Answer pause_download(std::shared_ptr<NodeContext> node, std::shared_ptr<EngineState> engine, DlKey body,
                            http::Request& request);

}  // namespace corvane
