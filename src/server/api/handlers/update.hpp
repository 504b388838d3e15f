// GET /api/update/check: whether a newer version of the program is published.
#pragma once
#include <memory>

#include "server/api/http.hpp"

namespace corvane {

struct NodeContext;
struct EngineState;

http::Answer get_update_check(std::shared_ptr<NodeContext> node, std::shared_ptr<EngineState> engine,
                              http::Request& request);

}  // namespace corvane
