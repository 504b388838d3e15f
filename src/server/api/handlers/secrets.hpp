// Named secrets: GET /api/secrets (names only) and POST /api/secrets.
#pragma once
#include <functional>
#include <memory>

#include "core/config/secrets.hpp"
#include "server/api/http.hpp"

namespace corvane {

struct NodeContext;
struct EngineState;

// Reads secrets.toml of the state's account folder, lets `change` alter it and writes it back, one
// change at a time per state. Blocking work. Throws the reading or writing error.
void change_secrets(EngineState& state, const std::function<void(Secrets&)>& change);

http::asio::awaitable<http::Response> get_secrets(std::shared_ptr<NodeContext> node, http::Request& request);
http::asio::awaitable<http::Response> set_secret(std::shared_ptr<NodeContext> node, http::Request& request);

}  // namespace corvane
