// The node API's router: routes by method and path (":name" parameters, one "*rest" tail), 405 with
// "Allow", HEAD through the GET handler, per-route body limits, a fallback, and layers around it all.
//
// Layers added later wrap those added earlier. A request passes the layers from the outermost in,
// then the matched handler or the fallback; the answer goes back the other way.
//
// Failures: each route declares the status its failures take (RouteOptions::failure_status), and
// the router's one catch applies it. An Error's own status always wins (a 404, 409, 413 or 423 the
// core gave stays). An Error without a status takes the route's declared status: 400 where the
// route's failures are the caller's to fix (most routes), 500 where they can only be faults of this
// computer. Any other exception is a bug or a fault of the environment and answers 500 on every
// route. Handlers never catch to turn an exception into an answer, and no helper picks a status.
#pragma once
#include <cstddef>
#include <exception>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "server/api/http.hpp"

namespace corvane::http {

using Handler = std::function<asio::awaitable<Response>(Request&)>;
using Next = std::function<asio::awaitable<Response>(Request&)>;
using Layer = std::function<asio::awaitable<Response>(Request&, const Next&)>;

inline constexpr std::size_t DEFAULT_BODY_LIMIT = 2 * 1024 * 1024;

// What a route declares beside its handler.
struct RouteOptions {
    // The status of a failure of the handler that carries none of its own (see the top of the file).
    int failure_status = 500;
    // The body is read up to this many bytes before the handler runs; a longer one is a 413, or 400
    // with {"error": too_large} when the route gives that text of its own.
    std::size_t body_limit = DEFAULT_BODY_LIMIT;
    std::string too_large;
    // The router leaves the body unread: the handler reads it (request.read_body, with its own
    // limit) once it has refused what the request's head alone refuses, so that a caller who cannot
    // be served sends no body first.
    bool handler_reads_body = false;
    // The callers the route serves, when not every caller the access layers let through: any other
    // is answered 403 {"error": refusal} before its body is read.
    std::function<bool(const Request&)> serves_caller;
    std::string refusal;

    // The same options with another failure status, or another body limit (and its own text).
    RouteOptions failing_with(int status) const {
        RouteOptions out = *this;
        out.failure_status = status;
        return out;
    }
    RouteOptions body_up_to(std::size_t limit, std::string too_large_text = {}) const {
        RouteOptions out = *this;
        out.body_limit = limit;
        out.too_large = std::move(too_large_text);
        return out;
    }
    RouteOptions body_read_by_handler() const {
        RouteOptions out = *this;
        out.handler_reads_body = true;
        return out;
    }
    // The same options for callers that `serves` accepts only, the others refused with `refusal`.
    RouteOptions callers_only(std::function<bool(const Request&)> serves, std::string refusal_text) const {
        RouteOptions out = *this;
        out.serves_caller = std::move(serves);
        out.refusal = std::move(refusal_text);
        return out;
    }
    // The same options for callers on this computer only (is_local_caller in guard.hpp): what the
    // route does reaches this computer's own files, windows or programs.
    RouteOptions this_computer_only(std::string refusal_text) const;
};

class Router {
public:
    Router();
    ~Router();
    Router(Router&&) noexcept;
    Router& operator=(Router&&) noexcept;

    // Adds a handler for one method ("GET", "POST", ...; "*" for any method) on a path pattern, with
    // the status its failures take and its body limit.
    // Throws std::logic_error when the pattern is malformed or the method is already taken.
    Router& add(std::string_view method, std::string_view pattern, Handler handler, RouteOptions options = {});

    // Answers every request whose path matches no route, whatever the method. Its body is not read.
    Router& fallback(Handler handler);

    // Wraps everything added so far, fallback included.
    Router& layer(Layer layer);

    // Answers one request. Exceptions of handlers and layers become answers here
    // (answer_for_exception, with the matched route's failure status for its handler's failures).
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

// The one place where an exception becomes an answer: an Error with its own status (`failure_status`
// when it has none), as {"error": <its text>} or, for a refusal of a body or query, as its plain
// text; any other exception is a 500 with its text. A failure without a text answers "internal error".
Response answer_for_exception(const std::exception_ptr& error, int failure_status = 500);

// The cross-origin policy: OPTIONS is answered at once (200, empty body); every answer allows any
// origin and names the request headers it varies on.
Layer cors_layer();

// Refuses with 400 a path under "/api/" that holds a ".." segment (also when percent-encoded) or an
// encoded slash, so that no later layer or handler sees a path that could mean another.
Layer path_refusal_layer();

// Whether a raw path is refused by path_refusal_layer.
bool refused_api_path(std::string_view path);

}  // namespace corvane::http
