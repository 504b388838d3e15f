// Named secrets: GET /api/secrets (names only) and POST /api/secrets, which refuses (400) the names
// of access keys ("api_key_<label>"): those are made and removed by the /api/auth/keys routes alone.
#pragma once
#include <memory>

#include "server/api/http.hpp"

namespace corvane {

struct NodeContext;
struct EngineState;
struct SetSecret;

http::Answer get_secrets(std::shared_ptr<NodeContext> node, std::shared_ptr<EngineState> engine,
                         http::Request& request);
http::Answer set_secret(std::shared_ptr<NodeContext> node, std::shared_ptr<EngineState> engine, SetSecret body,
                        http::Request& request);

}  // namespace corvane
