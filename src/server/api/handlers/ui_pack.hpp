// The interface pack as the page sees it: GET /api/ui-pack (the status) and POST /api/ui-pack (one
// update check now, answered with the status after it).
#pragma once
#include <memory>

#include "server/api/http.hpp"

namespace corvane {

struct NodeContext;
struct EngineState;

http::Answer get_ui_pack(std::shared_ptr<NodeContext> node, http::Request& request);
http::Answer check_ui_pack_route(std::shared_ptr<NodeContext> node, std::shared_ptr<EngineState> engine,
                                 http::Request& request);

}  // namespace corvane
