// The node API's router as the node serves it: the routes, the web-file fallback and the layers
// (from the outside in: cross-origin policy, path refusal, access guard, change stamp).
#pragma once
#include <functional>

#include "server/api/guard.hpp"
#include "server/api/router.hpp"
#include "server/web_files.hpp"

namespace corvane {

struct RouterParts {
    AccessSource access;                 // the guard's settings and access keys
    std::function<void()> start_sync_soon;  // starts the delayed sync after a change (may be empty)
    WebFileSources web;                  // the web interface files' folders
};

// Registers the routes, sets the fallback and adds the layers in their order.
http::Router build_router(RouterParts parts);

// Adds the fallback and the layers to a router whose routes are registered.
void finish_router(http::Router& router, RouterParts parts);

}  // namespace corvane
