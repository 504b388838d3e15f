// The HTTP/1.1 server under the node API: the listener, one task per connection with keep-alive,
// request bodies read through the router's per-route limit, plain and streamed answers.
#pragma once
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "server/api/http.hpp"

namespace corvane::http {

// Answers one request; the router's handle() in the node.
using App = std::function<asio::awaitable<Response>(Request&)>;

// The most bytes a request head may take.
inline constexpr std::size_t kHeaderLimit = 64 * 1024;

// The most bytes that request bodies of callers not yet proven (Request::unproven_caller) hold at
// once, across every connection of a node.
inline constexpr std::size_t kUnprovenBodyBytes = 16 * 1024 * 1024;

// The bytes held by bodies of callers not yet proven: a body is counted before it is read (its whole
// announced length, or as it comes when it is sent in chunks) and let go when its request ends.
// Thread-safe (one atomic count), shared by the connections of every io thread.
class HeldBodies {
public:
    explicit HeldBodies(std::size_t most = kUnprovenBodyBytes) : most_(most) {}

    // Counts `bytes` more when they fit under the most; false, counting nothing, when they do not.
    bool take(std::size_t bytes);
    void give_back(std::size_t bytes) { held_.fetch_sub(bytes); }
    std::size_t held() const { return held_.load(); }
    std::size_t most() const { return most_; }

private:
    const std::size_t most_;
    std::atomic<std::size_t> held_{0};
};

struct ServeOptions {
    // Test seam: given the connection's real peer address, the address its requests carry instead.
    std::function<std::optional<std::string>(const std::string& real)> peer_address;
    // How long a kept-alive connection may stay silent between requests (and a streamed answer's
    // reader may wait), how long a request head may take to arrive once it has begun (on a new
    // connection: from the connection on), and how long one write may take.
    std::chrono::seconds idle_timeout{120};
    std::chrono::seconds head_timeout{30};
    std::chrono::seconds write_timeout{60};
    std::size_t header_limit = kHeaderLimit;
    // How many connections are served at once (0: what the descriptor limit allows, connection_cap),
    // of which the last `loopback_room` only to callers on this computer. A connection beyond that
    // is closed as soon as it is accepted.
    std::size_t max_connections = 0;
    std::size_t loopback_room = 0;  // 0: a sixteenth of the connections, at least 16
    // Where accepted connections live, dealt in turn: each an executor run by one thread (so that a
    // connection needs no strand). Empty: each connection on a strand of the listener's executor.
    std::vector<asio::any_io_executor> connection_executors;
    // The bytes that bodies of unproven callers hold, shared by every listener of the node. Empty:
    // one of kUnprovenBodyBytes for this serve() alone.
    std::shared_ptr<HeldBodies> unproven_bodies;
};

// The io threads of a server: `count` io_contexts, each run by a thread of its own, so that what
// lives on one (a connection, a task) is never run by two threads at once and no scheduler or
// reactor lock is shared between threads. The first context also runs the long-lived tasks. The
// threads run from start() until stop(); the destructor stops them, then shuts every context down
// before destroying any, since a task left on one may hold an object of another.
class IoThreads {
public:
    explicit IoThreads(unsigned count);
    ~IoThreads();
    IoThreads(const IoThreads&) = delete;
    IoThreads& operator=(const IoThreads&) = delete;

    // Starts one thread per context. Each runs until stop(), with work or without.
    void start();
    // Stops every context and joins every thread; what was left to run stays until destruction.
    void stop();

    std::size_t size() const { return contexts_.size(); }
    asio::io_context& context(std::size_t i);
    asio::io_context& main() { return context(0); }
    // Every context's executor, the first one's first.
    std::vector<asio::any_io_executor> executors();

private:
    struct Context;
    std::vector<std::unique_ptr<Context>> contexts_;
    std::vector<std::thread> threads_;
};

// The connections a process may hold open with `descriptor_limit` file descriptors: the limit less
// a quarter of it (at least 256) kept for files, databases, child processes and outgoing calls.
std::size_t connection_cap(std::size_t descriptor_limit);

// One request read from bytes held in memory, with the parser and limits of a connection: the head
// as the router gets it (no peer, port 0) and a body reader over the bytes after the head. Nothing
// when the head is malformed, incomplete, over `header_limit` or framed ambiguously (refused with
// 400 on a connection). For checking the request reading without a socket.
std::optional<Request> parse_request(std::string_view bytes, std::size_t header_limit = kHeaderLimit);

// A listener bound to `address` and `port` (0: a free port), listening. Throws Error on failure.
asio::ip::tcp::acceptor bind_listener(const asio::any_io_executor& executor, const std::string& address,
                                      uint16_t port);

// A listener on `endpoint`, listening (IPv6 ones take IPv4 callers too); nothing, with `ec` set, when
// it cannot be had.
std::optional<asio::ip::tcp::acceptor> try_listen(const asio::any_io_executor& executor,
                                                  const asio::ip::tcp::endpoint& endpoint,
                                                  boost::system::error_code& ec);

// The address a bind setting names: an IP address (v4 or v6) as written, or the first address a
// host name resolves to on this computer. Blocking work: a name is looked up. Throws Error with the
// reason ("not an IP address or a host name", or the resolver's text) when there is none.
asio::ip::address resolve_bind_address(const std::string& bind);

// Whether the node could listen on a bind setting: its address is resolved and a listener is opened
// on it with a free port, then closed. Blocking work. Throws Error with the reason when it cannot.
void check_bind_usable(const std::string& bind);

// Serves every connection of the listener with `app`, each connection on one of the options'
// connection executors in turn (or a strand of its own), until accepting fails for good (it throws then). Passing failures such as a full file table are waited
// out.
asio::awaitable<void> serve(asio::ip::tcp::acceptor& listener, App app, ServeOptions options = {});

// One listener served on io threads of its own (one context per thread); stops when destroyed.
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
