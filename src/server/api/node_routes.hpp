// How an area of the node API declares its routes, beside its handlers: the method, the path, the
// handler and the route's options, and the repeated first steps done here once. The handler gets
// the node, the engine state current when the request came in (a request keeps that state until it
// ends, even when an account-folder switch puts another in the handle meanwhile) and, for a route
// declared with a body record, the body read as that record by read_json_body: a body that does not
// read is refused as read_json_body refuses it (415, 400 or 422, plain text) before the handler runs.
//
// The handler shapes a route takes:
//   http::Answer h(std::shared_ptr<NodeContext>, std::shared_ptr<EngineState>, Body, http::Request&)
//                                                            with a body record: routes.post<Body>(...)
//   http::Answer h(std::shared_ptr<NodeContext>, std::shared_ptr<EngineState>, http::Request&)
//   http::Answer h(std::shared_ptr<NodeContext>, http::Request&)  the handler reads the state itself
//   http::Answer h(http::Request&)                                 nothing of the node
#pragma once
#include <memory>
#include <string_view>
#include <type_traits>
#include <utility>

#include "core/record/json_body.hpp"
#include "server/api/node_context.hpp"
#include "server/api/router.hpp"

namespace corvane {

// The options of a route whose failures are the caller's to fix (router.hpp): an Error without a
// status of its own answers 400. Routes with no options answer such failures 500.
inline const http::RouteOptions fails_400 = http::RouteOptions().failing_with(400);

class NodeRoutes {
public:
    NodeRoutes(http::Router& router, std::shared_ptr<NodeContext> node)
        : router_(router), node_(std::move(node)) {}

    // The node the routes serve, for options and handlers that capture it.
    const std::shared_ptr<NodeContext>& node() const { return node_; }

    template <class Body = void, class H>
    NodeRoutes& get(std::string_view path, H handler, http::RouteOptions options = {}) {
        return add<Body>("GET", path, std::move(handler), std::move(options));
    }
    template <class Body = void, class H>
    NodeRoutes& post(std::string_view path, H handler, http::RouteOptions options = {}) {
        return add<Body>("POST", path, std::move(handler), std::move(options));
    }
    template <class Body = void, class H>
    NodeRoutes& put(std::string_view path, H handler, http::RouteOptions options = {}) {
        return add<Body>("PUT", path, std::move(handler), std::move(options));
    }
    template <class Body = void, class H>
    NodeRoutes& del(std::string_view path, H handler, http::RouteOptions options = {}) {
        return add<Body>("DELETE", path, std::move(handler), std::move(options));
    }
    // Every method on the path.
    template <class Body = void, class H>
    NodeRoutes& any(std::string_view path, H handler, http::RouteOptions options = {}) {
        return add<Body>("*", path, std::move(handler), std::move(options));
    }

    template <class Body = void, class H>
    NodeRoutes& add(std::string_view method, std::string_view path, H handler, http::RouteOptions options = {}) {
        router_.add(method, path, bind<Body>(std::move(handler)), std::move(options));
        return *this;
    }

private:
    using NodePtr = std::shared_ptr<NodeContext>;
    using StatePtr = std::shared_ptr<EngineState>;

    template <class Body, class H>
    http::Handler bind(H handler) const {
        if constexpr (!std::is_void_v<Body>) {
            static_assert(std::is_invocable_r_v<http::Answer, H&, NodePtr, StatePtr, Body, http::Request&>,
                          "a route with a body record takes (node, state, body, request)");
            return [node = node_, handler](http::Request& request) -> http::Answer {
                Body body = read_json_body<Body>(request.headers.get("content-type"), request.body);
                return handler(node, current_engine_state(node->handle), std::move(body), request);
            };
        } else if constexpr (std::is_invocable_r_v<http::Answer, H&, NodePtr, StatePtr, http::Request&>) {
            return [node = node_, handler](http::Request& request) -> http::Answer {
                return handler(node, current_engine_state(node->handle), request);
            };
        } else if constexpr (std::is_invocable_r_v<http::Answer, H&, NodePtr, http::Request&>) {
            return [node = node_, handler](http::Request& request) -> http::Answer { return handler(node, request); };
        } else {
            static_assert(std::is_invocable_r_v<http::Answer, H&, http::Request&>,
                          "a route's handler takes (node, state, request), (node, request) or (request)");
            return handler;
        }
    }

    http::Router& router_;
    NodePtr node_;
};

}  // namespace corvane
