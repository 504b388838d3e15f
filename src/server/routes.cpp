#include "server/routes.hpp"

#include "core/state/state.hpp"
#include "server/api/change_stamp.hpp"
#include "server/account_service_host.hpp"
#include "server/api/handlers/route_tables.hpp"
#include "server/api/handlers/serve.hpp"
#include "server/api/node_routes.hpp"
#include "server/mcp_server.hpp"
#include "server/node.hpp"
#include "server/api/node_context.hpp"

namespace corvane {

http::Router build_router(RouterParts parts) {
    http::Router router;
    router.add("GET", "/api/changes", get_changes);
    finish_router(router, std::move(parts));
    return router;
}

RouterParts node_router_parts(std::shared_ptr<NodeContext> node) {
    RouterParts parts;
    parts.access.settings = [node] { return guard_settings(*node); };
    parts.access.keys = [node]() -> std::optional<std::vector<std::string>> {
        std::vector<std::string> keys = current_engine_state(node->handle)->secrets.access_keys();
        if (node->options && !node->options->window_key.empty()) keys.push_back(node->options->window_key);
        return keys;
    };
    parts.access.account_key = [node]() -> std::optional<std::string> {
        return account_access_key_kept(current_engine_state(node->handle)->secrets);
    };
    parts.sync_soon_pending = &node->sync_soon_pending;
    parts.start_sync_soon = [node] { start_sync_soon(node); };
    parts.web.blocking = node->blocking;
    parts.web.data_dir = [node]() -> std::optional<fs::path> {
        return current_engine_state(node->handle)->app_paths.data_dir;
    };
    parts.web.pack_file = [slot = node->ui_pack](std::string_view name) { return ui_pack_file(*slot, name); };
    return parts;
}

http::Router build_router(std::shared_ptr<NodeContext> node) {
    http::Router router;
    // The account service this node hosts for its people's computers (its own tokens; no access key).
    mount_account_service(router,
                          std::make_shared<account_service::AccountService>(
                              hosted_account_service_dir(current_engine_state(node->handle)->app_paths.data_dir),
                              node->account_service_blocking),
                          true);

    // Each area's routes, declared beside its handlers (node_routes.hpp).
    NodeRoutes routes(router, node);
    // Node administration.
    add_node_routes(routes);
    add_settings_routes(routes);
    add_auth_keys_routes(routes);
    add_secrets_routes(routes);
    // Tool settings.
    add_tools_routes(routes);
    // The page's model menus and ratings.
    add_models_routes(routes);
    add_feedback_routes(routes);
    // Signing in and up.
    add_account_routes(routes);
    // Reports and notes to the product's makers.
    add_reports_routes(routes);
    // The account's computers and devices, invitations, two-step sign-in and its own records.
    add_account_devices_routes(routes);
    add_account_overview_routes(routes);
    // Backups: local files and the account service's stored copy.
    add_backups_routes(routes);
    // The computer's own models for outside programs, OpenAI-style.
    add_serve_routes(routes);
    // Model services and the default models.
    add_providers_routes(routes);
    add_defaults_routes(routes);
    // Downloads, and the models on this computer.
    add_downloads_routes(routes);
    add_local_routes(routes);
    // The model hub.
    add_hub_routes(routes);
    // Copies the person already has.
    add_load_file_routes(routes);
    // Ollama models.
    add_ollama_routes(routes);
    // Models on this computer and the managed runtimes.
    add_local_runtime_routes(routes);
    add_runtime_routes(routes);
    // Background programs.
    add_runners_routes(routes);
    // Training: lesson books, the estimate and the overview, training jobs.
    add_training_routes(routes);
    // Peer sync between the computers of a team: signed with the team key instead of an access key,
    // bodies sealed; one replay cache for the three routes, kept as long as the router. Each route
    // refuses what the request's head alone refuses before it reads the body.
    add_sync_peer_routes(routes);
    // The node's MCP endpoint: outside /api/, so it checks keys itself and raises no change stamp.
    add_mcp_routes(routes);
    // Chats.
    add_chats_routes(routes);
    add_skills_routes(routes);
    // Agents, their files, the person's picture and the team memory.
    add_agents_routes(routes);
    // Projects.
    add_projects_routes(routes);
    // Team folders, shared folders and this computer's disk, the account's content, Recently deleted.
    add_team_import_routes(routes);
    add_folders_routes(routes);
    add_content_routes(routes);
    add_trash_routes(routes);
    add_chat_send_routes(routes);
    add_chat_files_routes(routes);
    add_chat_settings_routes(routes);
    // Peer sync: status, log, settings and pairing; calls through another computer of the account.
    add_sync_routes(routes);
    // The tail may be empty or missing: the other computer is then asked for "/", which it refuses.
    add_via_routes(routes);
    // People of other accounts, and the chats shared with them.
    add_people_routes(routes);
    add_shared_routes(routes);
    // Agents' replies in shared chats held for the person, and the switch that posts them at once.
    add_shared_held_routes(routes);
    // Housekeeping of this computer: interface packs, storage, opening links, the update check.
    add_ui_pack_routes(routes);
    add_storage_routes(routes);
    add_open_url_routes(routes);
    add_update_routes(routes);
    // Automations and their web calls (the web-call address checks the automation's own token).
    add_triggers_routes(routes);
    // Mailboxes, Google sign-in (its callback passes without a key) and calendars.
    add_email_routes(routes);
    add_google_sign_in_routes(routes);
    add_calendars_routes(routes);
    // Media on this computer: the model catalogue, models added from the hub or from here, the
    // engine's state and downloads, and the work another computer of the account sends.
    add_media_models_routes(routes);
    add_media_engine_routes(routes);
    add_media_make_routes(routes);
    // The media settings: cloud services per kind, their tests, the ComfyUI check and "Try it".
    add_media_settings_routes(routes);
    // Hearing and speaking.
    add_speech_routes(routes);
    // The phone line: its settings, test calls and texts, and the carrier's events. The events route
    // keeps the signatures it took for as long as the router.
    add_phone_routes(routes);
    // The VR office: its link and line key, the agents' lines, and who may see it yet.
    add_office_routes(routes);

    finish_router(router, node_router_parts(node));
    router.layer(serve_error_layer());
    return router;
}

}  // namespace corvane
