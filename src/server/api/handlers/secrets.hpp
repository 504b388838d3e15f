// Named secrets: GET /api/secrets (names only) and POST /api/secrets.
#pragma once
#include <memory>

#include "server/api/http.hpp"

namespace corvane {

struct NodeContext;

http::asio::awaitable<http::Response> get_secrets(std::shared_ptr<NodeContext> node, http::Request& request);
http::asio::awaitable<http::Response> set_secret(std::shared_ptr<NodeContext> node, http::Request& request);

}  // namespace corvane
