// The HTTP/1.1 server under the node API: the listener, one task per connection with keep-alive,
// request bodies read through the router's per-route limit, plain and streamed answers.
#pragma once
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "server/api/http.hpp"

namespace corvane::http {

// Answers one request; the router's handle() in the node.
using App = std::function<asio::awaitable<Response>(Request&)>;

struct ServeOptions {
    // Test seam: given the connection's real peer address, the address its requests carry instead.
    std::function<std::optional<std::string>(const std::string& real)> peer_address;
    // How long a kept-alive connection may stay silent, and how long one write may take.
    std::chrono::seconds idle_timeout{120};
    std::chrono::seconds write_timeout{60};
    std::size_t header_limit = 64 * 1024;
};

// A listener bound to `address` and `port` (0: a free port), listening. Throws Error on failure.
asio::ip::tcp::acceptor bind_listener(const asio::any_io_executor& executor, const std::string& address,
                                      uint16_t port);

// Serves every connection of the listener with `app`, each connection on its own strand, until
// accepting fails for good (it throws then). Passing failures such as a full file table are waited
// out.
asio::awaitable<void> serve(asio::ip::tcp::acceptor& listener, App app, ServeOptions options = {});

// One listener served on an io_context of its own run by a few threads; stops when destroyed.
class HttpServer {
public:
    HttpServer(App app, const std::string& address = "127.0.0.1", uint16_t port = 0, unsigned threads = 2,
               ServeOptions options = {});
    ~HttpServer();
    HttpServer(const HttpServer&) = delete;
    HttpServer& operator=(const HttpServer&) = delete;

    uint16_t port() const;
    void stop();

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace corvane::http
