/*
 * Assembles the node's HTTP router from a route table, a web-file fallback and four layers. One
 * builder takes ready-made parts and registers a single route; the other binds a running node to
 * its handlers and derives the parts from it. Both end in the same finishing step, so they share
 * one layer order. Handlers and parts hold the node by shared pointer and look up the engine state
 * when called, so a replaced state is picked up without rebuilding the router.
 */
#include "server/api/routes.hpp"

#include "core/engine/engine.hpp"
#include "server/api/change_stamp.hpp"
#include "server/api/handlers/auth_keys.hpp"
#include "server/api/handlers/feedback.hpp"
#include "server/api/handlers/load_file.hpp"
#include "server/api/handlers/models.hpp"
#include "server/api/handlers/node.hpp"
#include "server/api/handlers/secrets.hpp"
#include "server/api/handlers/settings.hpp"
#include "server/api/handlers/tools.hpp"
#include "server/mcp_server.hpp"
#include "server/node.hpp"
#include "server/api/node_context.hpp"

namespace corvane {

void finish_router(http::Router& router, RouterParts parts) {
    router.fallback(web_file_handler(std::move(parts.web)));
    // Layers added later wrap those added earlier.
    router.layer(change_stamp_layer(*parts.sync_soon_pending, std::move(parts.start_sync_soon)));
    // Sits outside the change stamp, so a request refused here never reaches that layer.
    router.layer(access_guard_layer(std::move(parts.access)));
    router.layer(http::path_refusal_layer());
    // Outermost, so refusals by the path and key checks also carry the cross-origin headers, and
    // an OPTIONS request is answered before either check runs.
    router.layer(http::cors_layer());
}

http::Router build_router(RouterParts parts) {
    http::Router router;
    // Another method on this path, such as POST, answers 405 instead of falling through to the web
    // files.
    router.add("GET", "/api/changes", get_changes);
    finish_router(router, std::move(parts));
    return router;
}

GuardSettings guard_settings(const NodeContext& node) {
    GuardSettings settings;
    settings.bind = node.listen_address;
    // The temporary shared pointer keeps the state alive until this statement ends, even if a
    // switch replaces it meanwhile.
    settings.require_auth = current_engine_state(node.handle)->server_settings().require_auth;
    return settings;
}

RouterParts node_router_parts(std::shared_ptr<NodeContext> node) {
    RouterParts parts;
    parts.access.settings = [node] { return guard_settings(*node); };
    parts.access.keys = [node]() -> std::optional<std::vector<std::string>> {
        return current_engine_state(node->handle)->secrets.access_keys();
    };
    parts.sync_soon_pending = &node->sync_soon_pending;
    parts.start_sync_soon = [node] { start_sync_soon(node); };
    parts.web.blocking = node->blocking;
    parts.web.data_dir = [node]() -> std::optional<fs::path> {
        return current_engine_state(node->handle)->app_paths.data_dir;
    };
    parts.web.pack_dir = []() -> std::optional<fs::path> { return std::nullopt; };
    return parts;
}

http::Router build_router(std::shared_ptr<NodeContext> node) {
    http::Router router;
    // A handler for a route of the node: the context is captured, the request handed on.
    auto with = [&node](auto handler) {
        // The inner lambda copies the shared pointer, because the handler outlives this function
        // and the outer reference to its parameter.
        return [node, handler](http::Request& request) { return handler(node, request); };
    };

    // Node administration.
    router.add("GET", "/api/auth/check", with(get_auth_check));
    // Handlers registered without the wrapper take only the request and need no node. No route
    // here passes options, so a failure without its own status answers 500 and a body over 2 *
    // 1024 * 1024 = 2097152 bytes answers 413.
    router.add("GET", "/api/changes", get_changes);
    router.add("GET", "/api/selftest", get_selftest);
    router.add("POST", "/api/log", write_log_line);
    router.add("GET", "/api/auth/keys", with(get_access_keys));
    router.add("POST", "/api/auth/keys", with(create_access_key));
    router.add("DELETE", "/api/auth/keys/:label", with(delete_access_key));
    router.add("GET", "/api/node", with(get_node));
    router.add("POST", "/api/reload", with(reload_settings));
    router.add("GET", "/api/secrets", with(get_secrets));
    router.add("POST", "/api/secrets", with(set_secret));
    router.add("POST", "/api/config/server", with(set_server_settings));

    // Tool settings.
    router.add("GET", "/api/tools/groups", with(get_tool_groups));
    router.add("GET", "/api/mcp", with(get_mcp_servers));
    router.add("POST", "/api/mcp", with(save_mcp_server));
    router.add("DELETE", "/api/mcp/:id", with(delete_mcp_server));
    router.add("GET", "/api/mcp/:id/tools", with(get_mcp_server_tools));

    // The page's model menus and ratings.
    router.add("GET", "/api/models", with(get_models));
    router.add("GET", "/api/models/elsewhere", with(get_models_elsewhere));
    router.add("POST", "/api/account/feedback", with(send_feedback));

    // Copies the person already has.
    router.add("POST", "/api/load-file", with(load_file_route));

    // The node's MCP endpoint: outside /api/, so it checks keys itself and raises no change stamp.
    router.add("POST", "/mcp", with(serve_mcp));

    finish_router(router, node_router_parts(node));
    return router;
}

}  // namespace corvane
