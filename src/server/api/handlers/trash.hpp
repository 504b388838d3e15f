// Recently deleted as the page lists it: GET /api/trash.
#pragma once
#include <memory>

#include "server/api/http.hpp"

namespace corvane {

struct NodeContext;

http::asio::awaitable<http::Response> get_trash(std::shared_ptr<NodeContext> node, http::Request& request);

}  // namespace corvane
