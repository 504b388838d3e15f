// Access keys: GET and POST /api/auth/keys, DELETE /api/auth/keys/:label.
#pragma once
#include <memory>
#include <string>
#include <string_view>

#include "server/api/http.hpp"

namespace corvane {

struct NodeContext;

// "…" followed by the key's last four characters (the whole key when it is shorter).
std::string key_hint(std::string_view key);

http::asio::awaitable<http::Response> get_access_keys(std::shared_ptr<NodeContext> node, http::Request& request);
http::asio::awaitable<http::Response> create_access_key(std::shared_ptr<NodeContext> node, http::Request& request);
http::asio::awaitable<http::Response> delete_access_key(std::shared_ptr<NodeContext> node, http::Request& request);

}  // namespace corvane
