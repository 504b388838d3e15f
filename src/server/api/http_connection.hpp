// Serving one accepted connection of the HTTP server (the server core's only use of the HTTP
// library stays inside its .cpp).
#pragma once
#include <memory>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "server/api/http_core.hpp"

namespace corvane::http {

// Reads requests from the connection, answers each with `app` and writes the answers back, keeping
// the connection alive while both sides want it; closes it at the end.
asio::awaitable<void> serve_connection(asio::ip::tcp::socket socket, std::shared_ptr<const App> app,
                                       std::shared_ptr<const ServeOptions> options);

}  // namespace corvane::http
