// Recently deleted as the page uses it: GET /api/trash, and purging or restoring one item.
#pragma once
#include <memory>

#include "server/api/http.hpp"

namespace corvane {

struct NodeContext;
struct EngineState;

http::Answer get_trash(std::shared_ptr<NodeContext> node, std::shared_ptr<EngineState> engine, http::Request& request);
// POST /api/trash/:id/purge: {"ok": true}. The delayed sync after a change carries the purge out.
http::Answer purge_trash_route(std::shared_ptr<NodeContext> node, std::shared_ptr<EngineState> engine,
                               http::Request& request);
// POST /api/trash/:id/restore: {"message", "ok"}, after the settings were read again.
http::Answer restore_trash_route(std::shared_ptr<NodeContext> node, std::shared_ptr<EngineState> engine,
                                 http::Request& request);

}  // namespace corvane
