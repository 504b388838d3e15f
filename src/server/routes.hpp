// The node API's router as the node serves it: the routes, the web-file fallback and the layers
// (from the outside in: cross-origin policy, path refusal, access guard, change stamp).
#pragma once
#include <atomic>
#include <functional>
#include <memory>

#include "server/api/guard.hpp"
#include "server/api/router.hpp"
#include "server/web_files.hpp"

namespace corvane {

struct NodeContext;

struct RouterParts {
    AccessSource access;                    // the guard's settings and access keys
    std::atomic<bool>* sync_soon_pending = nullptr;  // the node's flag of a scheduled sync; outlives the router
    std::function<void()> start_sync_soon;  // starts the delayed sync after a change (may be empty)
    WebFileSources web;                     // the web interface files' folders and the pool that reads them
};

// Registers the routes, sets the fallback and adds the layers in their order.
http::Router build_router(RouterParts parts);

// Adds the fallback and the layers to a router whose routes are registered.
void finish_router(http::Router& router, RouterParts parts);

// The router parts that read the running node: the guard's settings and access keys from the current
// engine state (kept in memory), the delayed sync and the web files of its data folder.
RouterParts node_router_parts(std::shared_ptr<NodeContext> node);

// The node's router: every route whose handler exists, the fallback and the layers.
http::Router build_router(std::shared_ptr<NodeContext> node);

}  // namespace corvane
