#include "server/api/routes.hpp"

#include "server/api/change_stamp.hpp"

namespace corvane {

void finish_router(http::Router& router, RouterParts parts) {
    router.fallback(web_file_handler(std::move(parts.web)));
    // Layers added later wrap those added earlier.
    router.layer(change_stamp_layer(std::move(parts.start_sync_soon)));
    router.layer(access_guard_layer(std::move(parts.access)));
    router.layer(http::path_refusal_layer());
    router.layer(http::cors_layer());
}

http::Router build_router(RouterParts parts) {
    http::Router router;
    router.add("GET", "/api/changes", get_changes);
    finish_router(router, std::move(parts));
    return router;
}

}  // namespace corvane
