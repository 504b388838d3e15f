// GET /api/content: the account's published texts for the web page, with the last good copy kept.
#pragma once
#include <memory>

#include "server/api/http.hpp"

namespace corvane {

struct NodeContext;
struct EngineState;

http::Answer get_content(std::shared_ptr<NodeContext> node, std::shared_ptr<EngineState> engine,
                         http::Request& request);

}  // namespace corvane
