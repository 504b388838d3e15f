/*
 * Finds the handler for a request's method and path and turns the outcome, exceptions included,
 * into a Response. add() grows a tree with one level per path segment. handle() runs the layers
 * from the last added to the first, and dispatch() follows as the innermost step: it walks the
 * tree, fills the path parameters, checks the caller, reads the body and calls the handler.
 * Requests read the tree, the fallback and the layers without a lock, so all of them must be set
 * up before serving begins.
 */
#include "server/api/router.hpp"

#include <map>
#include <stdexcept>

#include "core/common/error.hpp"
#include "core/common/text.hpp"
#include "core/common/url.hpp"
#include "server/api/answers.hpp"
#include "server/api/guard.hpp"
#include "server/api/stream_body.hpp"

namespace corvane::http {

struct Router::Route {
    std::string method;
    Handler handler;
    RouteOptions options;
    // Kept per route and not per node, as two methods on one node may name the same parameter
    // differently.
    std::vector<std::string> param_names;  // in the order of the pattern
    bool has_tail;                          // the last parameter is a "*rest" tail
};

struct Router::Node {
    // std::less<> lets find() take a string_view without building a string.
    std::map<std::string, std::unique_ptr<Node>, std::less<>> literals;
    std::unique_ptr<Node> param;  // ":name": one non-empty segment
    std::unique_ptr<Node> rest;   // "*name": the whole non-empty remainder
    std::vector<Route> routes;
};

namespace {

struct Segment {
    std::string_view text;
    std::size_t offset;  // where the segment starts in the path
};

// "/a/b/" gives "a", "b", "" (a trailing slash leaves an empty last segment).
std::vector<Segment> split_path(std::string_view path) {
    // The views point into `path`, which must outlive them. The result is never empty: "" and "/"
    // both give one empty segment.
    std::vector<Segment> out;
    std::size_t pos = path.starts_with('/') ? 1 : 0;
    while (true) {
        auto slash = path.find('/', pos);
        out.push_back({path.substr(pos, slash == std::string_view::npos ? std::string_view::npos : slash - pos), pos});
        if (slash == std::string_view::npos) break;
        pos = slash + 1;
    }
    return out;
}

struct Match {
    const void* node = nullptr;
    std::vector<std::string_view> values;
};

}  // namespace

Response answer_for_exception(const std::exception_ptr& error, int failure_status) {
    // An error without a text is still a failure; the person is told so.
    auto shown = [](const char* text) { return *text ? std::string_view(text) : std::string_view("internal error"); };
    try {
        std::rethrow_exception(error);
    } catch (const Error& e) {
        // An Error with a status of its own, say 404, keeps it; one without takes the status the
        // caller passed in.
        const int status = e.status() > 0 ? e.status() : failure_status;
        if (e.plain_text()) return text_response(status, e.what());
        return error_response(status, shown(e.what()), e.flag());
    } catch (const std::exception& e) {
        // Not an Error: a bug or a fault of the environment, never the caller's doing.
        return error_response(500, shown(e.what()));
    } catch (...) {
        return error_response(500, "internal error");
    }
}

RouteOptions RouteOptions::this_computer_only(std::string refusal_text) const {
    return callers_only(is_local_caller, std::move(refusal_text));
}

Router::Router() : root_(std::make_unique<Node>()) {}
// Node is complete only in this file, and unique_ptr needs the complete type to delete it, so the
// destructor and the moves are defined here and not in the header.
Router::~Router() = default;
Router::Router(Router&&) noexcept = default;
Router& Router::operator=(Router&&) noexcept = default;

// The pattern "/api/x/:id" walks the literals "api" and "x", then the `param` child, and records
// the name "id". A bare ":" or "*" is an ordinary literal. Mistakes in a pattern throw
// logic_error.
Router& Router::add(std::string_view method, std::string_view pattern, Handler handler, RouteOptions options) {
    if (!pattern.starts_with('/')) throw std::logic_error("route pattern must begin with /: " + std::string(pattern));
    Node* node = root_.get();
    std::vector<std::string> names;
    bool has_tail = false;
    auto segments = split_path(pattern);
    for (std::size_t i = 0; i < segments.size(); ++i) {
        auto seg = segments[i].text;
        if (seg.starts_with(':') && seg.size() > 1) {
            if (!node->param) node->param = std::make_unique<Node>();
            node = node->param.get();
            names.emplace_back(seg.substr(1));
        } else if (seg.starts_with('*') && seg.size() > 1) {
            if (i + 1 != segments.size())
                throw std::logic_error("a *rest parameter must end the pattern: " + std::string(pattern));
            if (!node->rest) node->rest = std::make_unique<Node>();
            node = node->rest.get();
            names.emplace_back(seg.substr(1));
            has_tail = true;
        } else {
            auto it = node->literals.find(seg);
            if (it == node->literals.end())
                it = node->literals.emplace(std::string(seg), std::make_unique<Node>()).first;
            node = it->second.get();
        }
    }
    // The node is compared, not the pattern's text, so GET "/a/:id" and GET "/a/:name" count as
    // the same route.
    for (const auto& r : node->routes)
        if (r.method == method)
            throw std::logic_error("route registered twice: " + std::string(method) + " " + std::string(pattern));
    node->routes.push_back(
        Route{std::string(method), std::move(handler), std::move(options), std::move(names), has_tail});
    patterns_.emplace_back(std::string(method), std::string(pattern));
    return *this;
}

Router& Router::fallback(Handler handler) {
    fallback_ = std::move(handler);
    return *this;
}

Router& Router::layer(Layer layer) {
    layers_.push_back(std::move(layer));
    return *this;
}

namespace {

// Literal segments first, then a parameter, then a tail; backtracks when a branch dead-ends.
template <class Node>
const Node* find_node(const Node* node, std::string_view path, const std::vector<Segment>& segs, std::size_t i,
                      std::vector<std::string_view>& values) {
    // A node without routes is just a step towards longer patterns, so it is no match and the
    // search backs up.
    if (i == segs.size()) return node->routes.empty() ? nullptr : node;
    auto seg = segs[i].text;
    // With the patterns "/a/b/c" and "/a/:x/d", the path "/a/b/d" first goes into the literal "b",
    // finds no "d" there, comes back and matches with x = "b".
    if (auto it = node->literals.find(seg); it != node->literals.end())
        if (auto* found = find_node(it->second.get(), path, segs, i + 1, values)) return found;
    if (node->param && !seg.empty()) {
        values.push_back(seg);
        if (auto* found = find_node(node->param.get(), path, segs, i + 1, values)) return found;
        // Takes back the value of the failed branch; otherwise the values would no longer line up
        // with the route's param_names.
        values.pop_back();
    }
    if (node->rest && !node->rest->routes.empty()) {
        auto tail = path.substr(segs[i].offset);
        if (!tail.empty()) {
            values.push_back(tail);
            return node->rest.get();
        }
    }
    return nullptr;
}

std::string allow_header(const std::vector<std::string>& methods) {
    std::string out;
    for (const auto& m : methods) {
        if (!out.empty()) out += ',';
        out += m;
    }
    return out;
}

}  // namespace

std::vector<std::string> Router::methods_for(std::string_view path) const {
    std::vector<std::string_view> values;
    const Node* node = find_node(root_.get(), path, split_path(path), 0, values);
    std::vector<std::string> out;
    if (!node) return out;
    for (const auto& r : node->routes) {
        out.push_back(r.method);
        // dispatch() answers HEAD from a GET route, so HEAD is listed with it.
        if (r.method == "GET") out.emplace_back("HEAD");
    }
    return out;
}

asio::awaitable<Response> Router::dispatch(Request& request) const {
    // These are views into request.path, which must stay unchanged until the parameters are copied
    // out below.
    std::vector<std::string_view> values;
    auto segments = split_path(request.path);
    const Node* node = find_node(root_.get(), request.path, segments, 0, values);

    if (!node) {
        if (!fallback_) co_return Response{404, {}, {}, {}};
        std::exception_ptr failure;
        try {
            co_return co_await fallback_(request);
        } catch (...) {
            failure = std::current_exception();
        }
        co_return answer_for_exception(failure);
    }

    // Three passes set the precedence: the exact method, then GET standing in for HEAD, then a "*"
    // route. A HEAD request on a node with GET and "*" therefore goes to GET.
    const Route* route = nullptr;
    for (const auto& r : node->routes)
        if (r.method == request.method) route = &r;
    if (!route && request.method == "HEAD")
        for (const auto& r : node->routes)
            if (r.method == "GET") route = &r;
    if (!route)
        for (const auto& r : node->routes)
            if (r.method == "*") route = &r;
    if (!route) {
        Response r{405, {}, {}, {}};
        r.headers.set("allow", allow_header(methods_for(request.path)));
        co_return r;
    }

    request.params.clear();
    for (std::size_t i = 0; i < values.size(); ++i) {
        const auto& name = route->param_names[i];
        if (route->has_tail && i + 1 == values.size()) {
            // A tail is a path passed on as it came; it is not decoded.
            request.params.emplace_back(name, std::string(values[i]));
            continue;
        }
        // Decoding comes after the split, so "a%20b" becomes "a b" and a decoded character can
        // never change which route matched.
        auto decoded = percent_decode(values[i]);
        if (!decoded) co_return text_response(400, "Invalid URL: cannot parse the path parameter " + name);
        request.params.emplace_back(name, std::move(*decoded));
    }

    const RouteOptions& options = route->options;
    // Checked before the body is read, so a refused caller gets its 403 without the server taking
    // in the body.
    if (options.serves_caller && !options.serves_caller(request)) co_return error_response(403, options.refusal);
    std::exception_ptr failure;
    // A body that cannot be read is no failure of the route: only the handler's take its status.
    int failure_status = 500;
    try {
        if (request.read_body && !options.handler_reads_body) {
            try {
                request.body = co_await request.read_body(options.body_limit);
            } catch (const Error& e) {
                // A route with its own text for oversized bodies answers 400 with that text
                // instead of 413. Other errors go on unchanged.
                if (e.status() != 413 || options.too_large.empty()) throw;
                throw Error(options.too_large, 400);
            }
        }
        failure_status = options.failure_status;
        co_return co_await route->handler(request);
    } catch (...) {
        failure = std::current_exception();
    }
    co_return answer_for_exception(failure, failure_status);
}

asio::awaitable<Response> Router::handle(Request& request) const {
    struct Chain {
        const Router* router;
        asio::awaitable<Response> run(std::size_t depth, Request& req) const {
            if (depth == 0) co_return co_await router->dispatch(req);
            // `depth` counts the layers still to run: with two, run(2) calls layers_[1], whose
            // `next` leads to layers_[0] and then to dispatch(). `next` lives in this coroutine's
            // frame, so a layer must not use it after finishing.
            Next next = [this, depth](Request& r) { return run(depth - 1, r); };
            co_return co_await router->layers_[depth - 1](req, next);
        }
    };
    Chain chain{this};
    std::exception_ptr failure;
    try {
        // dispatch() has already turned a handler's exception into a Response, which passes back
        // through the layers as usual. What arrives here is chiefly an exception from a layer
        // itself.
        co_return co_await chain.run(layers_.size(), request);
    } catch (...) {
        failure = std::current_exception();
    }
    co_return answer_for_exception(failure);
}

// ---- layers -------------------------------------------------------------------------------------

namespace {

void add_cors_fields(Response& r) {
    r.headers.set("access-control-allow-origin", "*");
    r.headers.set("vary", "origin, access-control-request-method, access-control-request-headers");
}

asio::awaitable<Response> cors(Request& request, const Next& next) {
    // Answered for any path without calling `next`, so an OPTIONS route behind this layer is not
    // reached.
    if (request.method == "OPTIONS") {
        Response r;
        r.status = 200;
        r.headers.set("access-control-allow-methods", "*");
        r.headers.set("access-control-allow-headers", "*");
        add_cors_fields(r);
        co_return r;
    }
    Response r = co_await next(request);
    r.headers.set("access-control-expose-headers", "*");
    add_cors_fields(r);
    co_return r;
}

// A coroutine, so that both arms of the conditional in path_refusal_layer() have the same
// awaitable type.
asio::awaitable<Response> refuse_path() { co_return bad_request("bad request path"); }

}  // namespace

Layer cors_layer() { return [](Request& r, const Next& n) { return cors(r, n); }; }

Layer path_refusal_layer() {
    return [](Request& r, const Next& n) { return refused_api_path(r.path) ? refuse_path() : n(r); };
}

bool refused_api_path(std::string_view path) {
    if (!path.starts_with("/api/")) return false;
    // Looks for an encoded slash in the path as it came, in either letter case: "/api/a%2Fb" is
    // refused, "/app/a%2Fb" is not. Writing i + 2 < size() avoids the unsigned wrap that size() -
    // 2 could give.
    for (std::size_t i = 0; i + 2 < path.size(); ++i)
        if (path[i] == '%' && path[i + 1] == '2' && (path[i + 2] == 'f' || path[i + 2] == 'F')) return true;
    return has_parent_segment(path);
}

}  // namespace corvane::http
