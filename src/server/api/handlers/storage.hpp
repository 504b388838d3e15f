// Settings › Storage: GET /api/storage (what the node keeps on this computer) and POST
// /api/storage/clear (the scratch files, the library cache, a leftover of a stopped install).
#pragma once
#include <memory>

#include "server/api/http.hpp"

namespace corvane {

struct NodeContext;

http::asio::awaitable<http::Response> get_storage(std::shared_ptr<NodeContext> node, http::Request& request);
// {"ok": true, "freed": <bytes>}.
http::asio::awaitable<http::Response> clear_storage(std::shared_ptr<NodeContext> node, http::Request& request);

}  // namespace corvane
