// The node API's router as the node serves it: the routes, the web-file fallback and the layers
// (from the outside in: cross-origin policy, path refusal, access guard, change stamp).
#pragma once
#include <functional>
#include <memory>

#include "server/api/guard.hpp"
#include "server/api/router.hpp"
#include "server/web_files.hpp"

namespace corvane {

struct NodeContext;

struct RouterParts {
    AccessSource access;                 // the guard's settings and access keys
    std::function<void()> start_sync_soon;  // starts the delayed sync after a change (may be empty)
    WebFileSources web;                  // the web interface files' folders
};

// Registers the routes, sets the fallback and adds the layers in their order.
http::Router build_router(RouterParts parts);

// Adds the fallback and the layers to a router whose routes are registered.
void finish_router(http::Router& router, RouterParts parts);

// The router parts that read the running node: the guard's settings from the current engine state,
// the access keys from its secrets.toml, the delayed sync and the web files of its data folder.
RouterParts node_router_parts(std::shared_ptr<NodeContext> node);

// The node's router: every route whose handler exists, the fallback and the layers.
http::Router build_router(std::shared_ptr<NodeContext> node);

}  // namespace corvane
