// The fallback and the layers of the node's router, apart from the route table, so that they build
// without the handlers (the request fuzz target links them alone).
#include "server/api/change_stamp.hpp"
#include "server/routes.hpp"

namespace corvane {

void finish_router(http::Router& router, RouterParts parts) {
    router.fallback(web_file_handler(std::move(parts.web)));
    // Layers added later wrap those added earlier.
    router.layer(change_stamp_layer(*parts.sync_soon_pending, std::move(parts.start_sync_soon)));
    router.layer(access_guard_layer(std::move(parts.access)));
    router.layer(http::path_refusal_layer());
    router.layer(http::cors_layer());
}

}  // namespace corvane
