// The node API's router: routes by method and path (":name" parameters, one "*rest" tail), 405 with
// "Allow", HEAD through the GET handler, per-route body limits, a fallback, and layers around it all.
//
// Layers added later wrap those added earlier. A request passes the layers from the outermost in,
// then the matched handler or the fallback; the answer goes back the other way.
#pragma once
#include <cstddef>
#include <exception>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "server/api/http.hpp"

namespace corvane::http {

using Handler = std::function<asio::awaitable<Response>(Request&)>;
using Next = std::function<asio::awaitable<Response>(Request&)>;
using Layer = std::function<asio::awaitable<Response>(Request&, const Next&)>;

inline constexpr std::size_t DEFAULT_BODY_LIMIT = 2 * 1024 * 1024;

class Router {
public:
    Router();
    ~Router();
    Router(Router&&) noexcept;
    Router& operator=(Router&&) noexcept;

    // Adds a handler for one method ("GET", "POST", ...; "*" for any method) on a path pattern.
    // The handler's body is read up to `body_limit` bytes before it runs; a longer one is a 413, or
    // 400 with {"error": too_large} when the route gives that text of its own.
    // Throws std::logic_error when the pattern is malformed or the method is already taken.
    Router& add(std::string_view method, std::string_view pattern, Handler handler,
                std::size_t body_limit = DEFAULT_BODY_LIMIT, std::string too_large = {});

    // Answers every request whose path matches no route, whatever the method. Its body is not read.
    Router& fallback(Handler handler);

    // Wraps everything added so far, fallback included.
    Router& layer(Layer layer);

    // Answers one request. Exceptions of handlers and layers become answers here
    // (answer_for_exception).
    asio::awaitable<Response> handle(Request& request) const;

    // The methods of the route that matches the path (for tests and the "Allow" header); empty when
    // no route matches.
    std::vector<std::string> methods_for(std::string_view path) const;

    // Every route as added: its method and path pattern, in the order of adding.
    const std::vector<std::pair<std::string, std::string>>& routes() const { return patterns_; }

private:
    struct Node;
    struct Route;
    asio::awaitable<Response> dispatch(Request& request) const;

    std::unique_ptr<Node> root_;
    Handler fallback_;
    std::vector<Layer> layers_;
    std::vector<std::pair<std::string, std::string>> patterns_;
};

// The one place where an exception becomes an answer: an Error with its own status (500 when it has
// none), as {"error": <its text>} or, for a refusal of a body or query, as its plain text; any other
// exception is a 500 with its text. A failure without a text answers "internal error".
Response answer_for_exception(const std::exception_ptr& error);

// The cross-origin policy: OPTIONS is answered at once (200, empty body); every answer allows any
// origin and names the request headers it varies on.
Layer cors_layer();

// Refuses with 400 a path under "/api/" that holds a ".." segment (also when percent-encoded) or an
// encoded slash, so that no later layer or handler sees a path that could mean another.
Layer path_refusal_layer();

// Whether a raw path is refused by path_refusal_layer.
bool refused_api_path(std::string_view path);

}  // namespace corvane::http
