#include "server/routes.hpp"

#include "core/common/signed_request.hpp"
#include "core/engine/engine.hpp"
#include "core/connectors/hook_calls.hpp"
#include "core/sync/exchange.hpp"
#include "server/api/change_stamp.hpp"
#include "server/api/handlers/account.hpp"
#include "server/api/handlers/account_devices.hpp"
#include "server/api/handlers/account_overview.hpp"
#include "server/api/handlers/agents.hpp"
#include "server/api/handlers/auth_keys.hpp"
#include "server/api/handlers/backups.hpp"
#include "server/api/handlers/chat_files.hpp"
#include "server/api/handlers/chat_send.hpp"
#include "server/api/handlers/chat_settings.hpp"
#include "server/api/handlers/chats.hpp"
#include "server/api/handlers/content.hpp"
#include "server/api/handlers/defaults.hpp"
#include "server/api/handlers/downloads.hpp"
#include "server/api/handlers/folders.hpp"
#include "server/api/handlers/feedback.hpp"
#include "server/api/handlers/load_file.hpp"
#include "server/api/handlers/local_runtime.hpp"
#include "server/api/handlers/local.hpp"
#include "server/api/handlers/media_engine.hpp"
#include "server/api/handlers/media_make.hpp"
#include "server/api/handlers/media_models.hpp"
#include "server/api/handlers/media_settings.hpp"
#include "server/api/handlers/hub.hpp"
#include "server/api/handlers/models.hpp"
#include "server/api/handlers/node.hpp"
#include "server/api/handlers/ollama.hpp"
#include "server/api/handlers/people.hpp"
#include "server/api/handlers/office.hpp"
#include "server/api/handlers/phone.hpp"
#include "server/api/handlers/projects.hpp"
#include "server/api/handlers/providers.hpp"
#include "server/api/handlers/reports.hpp"
#include "server/api/handlers/runner_presets.hpp"
#include "server/api/handlers/runners.hpp"
#include "server/api/handlers/runtime.hpp"
#include "server/api/handlers/secrets.hpp"
#include "server/api/handlers/serve.hpp"
#include "server/api/handlers/shared.hpp"
#include "server/api/handlers/shared_held.hpp"
#include "server/api/handlers/settings.hpp"
#include "server/api/handlers/skills.hpp"
#include "server/api/handlers/speech.hpp"
#include "server/api/handlers/sync.hpp"
#include "server/api/handlers/sync_peer.hpp"
#include "server/api/handlers/team_import.hpp"
#include "server/api/handlers/tools.hpp"
#include "server/api/handlers/training.hpp"
#include "server/api/handlers/trash.hpp"
#include "server/api/handlers/open_url.hpp"
#include "server/api/handlers/storage.hpp"
#include "server/api/handlers/ui_pack.hpp"
#include "server/api/handlers/update.hpp"
#include "server/api/handlers/triggers.hpp"
#include "server/api/handlers/calendars.hpp"
#include "server/api/handlers/email.hpp"
#include "server/api/handlers/google_sign_in.hpp"
#include "server/api/handlers/via.hpp"
#include "server/account_service_host.hpp"
#include "server/mcp_server.hpp"
#include "server/node.hpp"
#include "server/api/node_context.hpp"
#include "server/api/records/account_records.hpp"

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
    // A handler for a route of the node: the context is captured, the request handed on.
    auto with = [&node](auto handler) {
        return [node, handler](http::Request& request) { return handler(node, request); };
    };
    // Each route declares the status of its failures that carry none of their own (router.hpp):
    // `fails_400` where they are the caller's to fix, none (500) where only this computer can be at
    // fault. An Error's own status wins on every route.
    const http::RouteOptions fails_400 = http::RouteOptions().failing_with(400);

    // The account service this node hosts for its people's computers (its own tokens; no access key).
    mount_account_service(router,
                          std::make_shared<account_service::AccountService>(
                              hosted_account_service_dir(current_engine_state(node->handle)->app_paths.data_dir),
                              node->blocking),
                          true);

    // Node administration.
    router.add("GET", "/api/auth/check", with(get_auth_check));
    router.add("GET", "/api/changes", get_changes);
    router.add("GET", "/api/selftest", get_selftest);
    router.add("POST", "/api/log", write_log_line);
    router.add("GET", "/api/auth/keys", with(get_access_keys), fails_400);
    router.add("POST", "/api/auth/keys", with(create_access_key), fails_400);
    router.add("DELETE", "/api/auth/keys/:label", with(delete_access_key), fails_400);
    router.add("GET", "/api/node", with(get_node));
    router.add("POST", "/api/reload", with(reload_settings), fails_400);
    router.add("GET", "/api/secrets", with(get_secrets), fails_400);
    router.add("POST", "/api/secrets", with(set_secret), fails_400);
    router.add("POST", "/api/config/server", with(set_server_settings), fails_400);

    // Tool settings.
    router.add("GET", "/api/tools/groups", with(get_tool_groups));
    router.add("GET", "/api/mcp", with(get_mcp_servers));
    router.add("POST", "/api/mcp", with(save_mcp_server), fails_400);
    router.add("DELETE", "/api/mcp/:id", with(delete_mcp_server), fails_400);
    router.add("GET", "/api/mcp/:id/tools", with(get_mcp_server_tools), fails_400);

    // The page's model menus and ratings.
    router.add("GET", "/api/models", with(get_models));
    router.add("GET", "/api/models/elsewhere", with(get_models_elsewhere));
    router.add("POST", "/api/account/feedback", with(send_feedback), fails_400);

    // Signing in and up.
    router.add("GET", "/api/account", with(get_account));
    router.add("GET", "/api/account/signup-mode", with(get_signup_mode), fails_400);
    router.add("POST", "/api/account/service", with(set_account_service), fails_400);
    router.add("POST", "/api/account/signup-code", with(send_signup_code), fails_400);
    router.add("POST", "/api/account/signup", with(sign_up), fails_400);
    router.add("POST", "/api/account/login", with(log_in), fails_400);
    router.add("POST", "/api/account/login-code", with(log_in_with_code), fails_400);
    router.add("GET", "/api/account/approval", with(get_approval), fails_400);
    router.add("POST", "/api/account/approval/target", with(set_approval_target), fails_400);
    router.add("POST", "/api/account/approval/email", with(send_approval_email), fails_400);
    router.add("POST", "/api/account/approval/code", with(enter_approval_code), fails_400);
    router.add("POST", "/api/account/approval/decide", with(decide_approval), fails_400);
    router.add("POST", "/api/account/approve-setting", with(set_approve_setting), fails_400);
    router.add("GET", "/api/account/events", with(get_account_events), fails_400);
    router.add("POST", "/api/account/unlock", with(unlock_keys), fails_400);
    router.add("POST", "/api/account/update", with(change_account), fails_400);
    router.add("POST", "/api/account/logout", with(log_out), fails_400);
    router.add("POST", "/api/account/logout-all", with(log_out_everywhere), fails_400);
    router.add("POST", "/api/account/reset-request", with(request_reset), fails_400);
    router.add("POST", "/api/account/reset", with(reset_password), fails_400);
    router.add("POST", "/api/account/local", with(set_local_settings), fails_400);
    router.add("POST", "/api/account/delete", with(delete_account), fails_400);

    // Reports and notes to the product's makers.
    router.add("POST", "/api/account/report", with(send_report), fails_400);
    router.add("POST", "/api/account/support", with(send_support_note), fails_400.body_up_to(kAccountSupportBodyLimit));

    // The account's computers and devices, invitations, two-step sign-in and its own records.
    router.add("GET", "/api/account/devices", with(get_account_devices), fails_400);
    router.add("POST", "/api/account/devices/rename", with(rename_account_device), fails_400);
    router.add("POST", "/api/account/devices/signout", with(sign_out_account_device), fails_400);
    router.add("GET", "/api/account/nodes", with(get_account_nodes), fails_400);
    router.add("POST", "/api/account/nodes/forget", with(forget_account_node), fails_400);
    router.add("POST", "/api/account/nodes/use-models", with(use_account_node_models), fails_400);
    router.add("GET", "/api/account/invites", with(get_account_invites), fails_400);
    router.add("POST", "/api/account/invites", with(create_account_invite), fails_400);
    router.add("GET", "/api/account/totp", with(get_account_totp), fails_400);
    router.add("POST", "/api/account/totp/begin", with(begin_account_totp), fails_400);
    router.add("POST", "/api/account/totp/confirm", with(confirm_account_totp), fails_400);
    router.add("POST", "/api/account/totp/disable", with(disable_account_totp), fails_400);
    router.add("GET", "/api/account/me", with(get_account_me), fails_400);
    router.add("GET", "/api/account/export", with(get_account_export), fails_400);

    // Backups: local files and the account service's stored copy.
    router.add("GET", "/api/account/backup/local", with(get_local_backups), fails_400);
    router.add("POST", "/api/account/backup/local", with(save_local_backups), fails_400);
    router.add("POST", "/api/account/backup/local/now", with(make_local_backup_now), fails_400);
    router.add("POST", "/api/account/backup/local/restore", with(restore_local_backup), fails_400);
    router.add("GET", "/api/account/backup", with(get_cloud_backup), fails_400);
    router.add("POST", "/api/account/backup", with(upload_cloud_backup_route), fails_400);
    router.add("DELETE", "/api/account/backup", with(delete_cloud_backup), fails_400);
    router.add("POST", "/api/account/backup/restore", with(restore_cloud_backup), fails_400);

    // The computer's own models for outside programs, OpenAI-style.
    router.add("GET", "/api/serve/v1/models", with(serve_models), fails_400);
    router.add("POST", "/api/serve/v1/chat/completions", with(serve_chat_completions),
               fails_400.body_up_to(32 * 1024 * 1024));

    // Model services and the default models.
    router.add("POST", "/api/providers", with(upsert_provider), fails_400);
    router.add("POST", "/api/providers/test", with(test_draft_provider_route));
    router.add("DELETE", "/api/providers/:id", with(delete_provider), fails_400);
    router.add("POST", "/api/providers/:id/test", with(test_provider));
    router.add("GET", "/api/defaults", with(get_defaults));
    router.add("POST", "/api/defaults", with(set_defaults), fails_400);
    router.add("POST", "/api/config/default-model", with(set_default_model), fails_400);

    // Downloads, and the models on this computer.
    router.add("GET", "/api/downloads", with(get_downloads));
    router.add("POST", "/api/downloads/pause", with(pause_download));
    router.add("POST", "/api/local/models/get", with(get_local_model));
    router.add("POST", "/api/local/models/get-url", with(get_local_model_by_url));
    router.add("POST", "/api/local/models/see-images", with(add_picture_part));
    router.add("POST", "/api/local/models/delete", with(delete_local_model_route), fails_400);
    router.add("POST", "/api/local/models/discard", with(discard_local_download), fails_400);
    router.add("POST", "/api/local/models/import", with(import_local_model_route), fails_400);
    router.add("POST", "/api/local/models/meta", with(get_local_model_meta));
    router.add("POST", "/api/local/variants", with(save_variant_route), fails_400);
    router.add("DELETE", "/api/local/variants/:name", with(delete_variant_route), fails_400);
    // The model hub.
    router.add("GET", "/api/local/search", with(search_hub_models), fails_400);
    router.add("GET", "/api/local/cards", with(get_model_cards));

    // Copies the person already has.
    router.add("POST", "/api/load-file", with(load_file_route),
               http::RouteOptions().this_computer_only("files are loaded on the computer itself"));

    // Ollama models.
    router.add("POST", "/api/models/show", with(ollama_show_route), fails_400);
    router.add("POST", "/api/models/pull", with(ollama_pull_route), fails_400);
    router.add("POST", "/api/models/delete", with(ollama_delete_route), fails_400);
    router.add("POST", "/api/models/import", with(ollama_import_route), fails_400);
    router.add("POST", "/api/models/derive", with(ollama_derive_route), fails_400);
    router.add("POST", "/api/models/find-gguf", with(find_gguf_route));

    // Models on this computer and the managed runtimes.
    router.add("GET", "/api/local", with(get_local_overview));
    router.add("POST", "/api/local/unload", with(unload_local_runner));
    router.add("GET", "/api/local/hub-files", with(get_hub_files), fails_400);
    router.add("GET", "/api/runtime", with(get_runtime));
    router.add("POST", "/api/runtime/install", with(install_runtime));
    router.add("POST", "/api/local/runtime/install", with(install_local_runtime));

    // Background programs.
    router.add("GET", "/api/runners", with(list_runners));
    router.add("GET", "/api/runners/presets", get_runner_presets);
    router.add("POST", "/api/runners", with(save_runner), fails_400);
    router.add("DELETE", "/api/runners/:id", with(delete_runner), fails_400);
    router.add("POST", "/api/runners/:id/start", with(start_runner_route), fails_400);
    router.add("POST", "/api/runners/:id/stop", with(stop_runner_route));
    router.add("GET", "/api/runners/:id/log", with(get_runner_log));

    // Training: lesson books, the estimate and the overview, training jobs.
    router.add("GET", "/api/training", with(get_training));
    router.add("POST", "/api/training/check", with(check_training_route), fails_400);
    router.add("POST", "/api/training/start", with(start_training_route), fails_400);
    router.add("POST", "/api/training/stop", with(stop_training_route), fails_400);
    router.add("DELETE", "/api/training/jobs/:name", with(delete_training_job), fails_400);
    router.add("POST", "/api/training/dataset", with(dataset_from_chats), fails_400);
    // The source is any path on this computer: a caller elsewhere, key or not, would read its files.
    router.add("POST", "/api/training/dataset/import", with(import_dataset),
               fails_400.this_computer_only("lesson books are imported on the computer that holds the files"));
    router.add("POST", "/api/training/dataset/merge", with(merge_datasets), fails_400);
    router.add("DELETE", "/api/training/dataset/:name", with(delete_dataset), fails_400);

    // Peer sync between the computers of a team: signed with the team key instead of an access key,
    // bodies sealed; one replay cache for the three routes, kept as long as the router. Each route
    // refuses what the request's head alone refuses before it reads the body.
    {
        auto seen = std::make_shared<ReplayCache>(unix_seconds_now());
        auto peer = [&node, seen](auto handler) {
            return [node, seen, handler](http::Request& request) { return handler(node, seen, request); };
        };
        const http::RouteOptions peer_call = fails_400.body_read_by_handler();
        router.add("POST", kPeerManifestPath, peer(peer_manifest), peer_call);
        router.add("POST", kPeerPullPath, peer(peer_pull), peer_call);
        router.add("POST", kPeerPushPath, peer(peer_push), peer_call);
    }

    // The node's MCP endpoint: outside /api/, so it checks keys itself and raises no change stamp.
    router.add("POST", "/mcp", with(serve_mcp));
    // Chats.
    router.add("GET", "/api/sessions", with(get_chats), fails_400);
    router.add("GET", "/api/sessions/:id", with(get_chat), fails_400);
    router.add("DELETE", "/api/sessions/:id", with(delete_chat), fails_400);
    router.add("GET", "/api/sessions/:id/messages", with(get_chat_messages), fails_400);
    router.add("POST", "/api/sessions/:id/title", with(rename_chat), fails_400);
    router.add("POST", "/api/sessions/:id/move", with(move_chat), fails_400);
    router.add("GET", "/api/sessions/:id/files-on", with(get_files_on));
    router.add("POST", "/api/sessions/:id/files-on", with(set_files_on), fails_400);
    router.add("GET", "/api/sessions/:id/ratings", with(get_chat_ratings));
    router.add("POST", "/api/sessions/:id/skill", with(skill_from_chat), fails_400);

    // Agents, their files, the person's picture and the team memory.
    router.add("GET", "/api/agents", with(list_agents), fails_400);
    router.add("POST", "/api/agents", with(create_agent_route), fails_400);
    router.add("GET", "/api/agents/:slug", with(get_agent), fails_400);
    router.add("PUT", "/api/agents/:slug", with(update_agent), fails_400);
    router.add("GET", "/api/agents/:slug/prompt", with(get_agent_prompt), fails_400);
    router.add("POST", "/api/agents/:slug/prompt", with(set_agent_prompt), fails_400);
    router.add("GET", "/api/agents/:slug/memory", with(get_agent_memory), fails_400);
    router.add("POST", "/api/agents/:slug/memory", with(add_agent_memory), fails_400);
    router.add("GET", "/api/agents/:slug/avatar", with(get_agent_avatar));
    router.add("POST", "/api/agents/:slug/avatar", with(set_agent_avatar),
               fails_400.body_up_to(kPictureLimit + 1, "avatar larger than 5 MB"));
    router.add("GET", "/api/me/avatar", with(get_my_avatar));
    router.add("POST", "/api/me/avatar", with(set_my_avatar),
               fails_400.body_up_to(kPictureLimit + 1, "That picture is larger than 5 MB"));
    router.add("DELETE", "/api/me/avatar", with(delete_my_avatar));
    router.add("GET", "/api/agents/:slug/delete-plan", with(agent_delete_plan_route), fails_400);
    router.add("POST", "/api/agents/:slug/delete", with(delete_agent), fails_400);
    router.add("GET", "/api/team-memory", with(get_team_memory));
    router.add("POST", "/api/team-memory", with(add_team_memory), fails_400);

    // Projects.
    router.add("GET", "/api/agents/:slug/projects", with(list_projects_route), fails_400);
    router.add("POST", "/api/agents/:slug/projects", with(create_project_route), fails_400);
    router.add("GET", "/api/agents/:slug/projects/:proj", with(get_project), fails_400);
    router.add("PUT", "/api/agents/:slug/projects/:proj", with(update_project), fails_400);
    router.add("POST", "/api/agents/:slug/projects/:proj/delete", with(delete_project), fails_400);
    router.add("GET", "/api/agents/:slug/projects/:proj/instructions", with(get_project_instructions), fails_400);
    router.add("POST", "/api/agents/:slug/projects/:proj/instructions", with(set_project_instructions), fails_400);

    // Skills.
    router.add("GET", "/api/skills", with(list_skills), fails_400);
    router.add("POST", "/api/skills", with(save_skill_route), fails_400);
    router.add("POST", "/api/skills/import", with(import_skills_route), fails_400);
    router.add("GET", "/api/skills/:name", with(get_skill), fails_400);
    router.add("DELETE", "/api/skills/:name", with(delete_skill), fails_400);

    // Team folders, shared folders and this computer's disk, the account's content, Recently deleted.
    router.add("POST", "/api/agents/import-team", with(import_team), fails_400);
    router.add("POST", "/api/agents/import-team/scan", with(scan_team), fails_400);
    router.add("POST", "/api/agents/import-team/skipped", with(skipped_team_folders), fails_400);
    router.add("POST", "/api/agents/import-team/starter", with(make_starter), fails_400);
    router.add("GET", "/api/folders", with(get_folders));
    router.add("POST", "/api/folders", with(set_folders), fails_400);
    router.add("GET", "/api/fs/dirs", with(browse_dirs),
               fails_400.this_computer_only("folders are chosen on the computer itself"));
    router.add("GET", "/api/fs/file", with(read_dropped_file),
               fails_400.this_computer_only("files are attached on the computer itself"));
    router.add("GET", "/api/content", with(get_content));
    router.add("GET", "/api/trash", with(get_trash));
    router.add("POST", "/api/trash/:id/purge", with(purge_trash_route), fails_400);
    router.add("POST", "/api/trash/:id/restore", with(restore_trash_route), fails_400);

    // Chats served here or passed on to the computer that serves them.
    router.add("POST", "/api/sessions", with(create_chat), fails_400);
    router.add("POST", "/api/sessions/:id/model", with(switch_chat_model), fails_400);
    router.add("POST", "/api/sessions/:id/send", with(send_chat_message), fails_400);
    router.add("GET", "/api/sessions/:id/live", with(chat_live_state));
    router.add("GET", "/api/approvals", with(list_waiting_approvals));
    router.add("POST", "/api/sessions/:id/stop", with(stop_chat_turns));
    router.add("POST", "/api/approvals/:id", with(answer_approval_request));
    router.add("POST", "/api/sessions/:id/files", with(upload_chat_file),
               fails_400.body_up_to(kChatFileLimit + 1, "file larger than 50 MB"));
    router.add("GET", "/api/sessions/:id/files", with(list_chat_files_route));
    router.add("GET", "/api/sessions/:id/files/:name", with(download_chat_file));
    router.add("GET", "/api/sessions/:id/context", with(get_chat_context), fails_400);
    router.add("POST", "/api/sessions/:id/compact", with(compact_chat_route), fails_400);
    router.add("GET", "/api/sessions/:id/participants", with(get_participants));
    router.add("POST", "/api/sessions/:id/participants", with(set_participants), fails_400);
    router.add("GET", "/api/sessions/:id/interview", with(get_interview), fails_400);
    router.add("POST", "/api/sessions/:id/interview", with(set_interview), fails_400);

    // Peer sync: status, log, settings and pairing; calls through another computer of the account.
    router.add("GET", "/api/sync/status", with(get_sync_status));
    router.add("POST", "/api/sync/now", with(sync_now_route), fails_400);
    router.add("GET", "/api/sync/log", with(get_sync_log), fails_400);
    router.add("POST", "/api/sync/config", with(set_sync_config), fails_400);
    router.add("PUT", "/api/sync/peers/:id", with(set_sync_peer), fails_400);
    router.add("DELETE", "/api/sync/peers/:id", with(delete_sync_peer), fails_400);
    // The team key is handed out and taken on this computer, or by a holder of an access key.
    const http::RouteOptions pairing = fails_400.callers_only(
        [node](const http::Request& request) {
            return may_handle_team_key(request, current_engine_state(node->handle)->secrets);
        },
        kPairingHere);
    router.add("POST", "/api/sync/pair", with(make_pairing_code), pairing);
    router.add("POST", "/api/sync/join", with(join_by_code), pairing);
    // The tail may be empty or missing: the other computer is then asked for "/", which it refuses.
    const http::RouteOptions via_body = http::RouteOptions().body_up_to(kViaBodyLimit);
    router.add("*", "/api/via/:node/*rest", with(call_via_node), via_body);
    router.add("*", "/api/via/:node/", with(call_via_node), via_body);
    router.add("*", "/api/via/:node", with(call_via_node), via_body);

    // People of other accounts, and the chats shared with them.
    router.add("GET", "/api/people", with(get_people), fails_400);
    router.add("POST", "/api/people/invite", with(invite_person), fails_400);
    router.add("POST", "/api/people/answer", with(answer_invitation), fails_400);
    router.add("POST", "/api/people/remove", with(remove_person), fails_400);
    router.add("POST", "/api/people/handle", with(set_people_handle), fails_400);
    router.add("GET", "/api/people/verify", with(get_people_code), fails_400);
    router.add("POST", "/api/people/verify", with(verify_people_code), fails_400);
    router.add("GET", "/api/shared", with(get_shared_chats), fails_400);
    router.add("GET", "/api/shared/messages", with(get_shared_messages), fails_400);
    router.add("POST", "/api/shared/send", with(send_shared_message), fails_400);
    router.add("POST", "/api/shared/from-session", with(share_chat_from_session), fails_400);
    router.add("POST", "/api/shared/add", with(add_shared_chat_people), fails_400);
    router.add("POST", "/api/shared/remove", with(remove_shared_chat_member), fails_400);
    router.add("POST", "/api/shared/delete", with(delete_shared_chat_message), fails_400);

    // Agents' replies in shared chats held for the person, and the switch that posts them at once.
    router.add("GET", "/api/shared/held", with(get_shared_held));
    router.add("POST", "/api/shared/release", with(release_shared_reply), fails_400);
    router.add("POST", "/api/shared/full-send", with(set_shared_full_send), fails_400);

    // Housekeeping of this computer: interface packs, storage, opening links, the update check.
    router.add("GET", "/api/ui-pack", with(get_ui_pack));
    router.add("POST", "/api/ui-pack", with(check_ui_pack_route), fails_400);
    router.add("GET", "/api/storage", with(get_storage), fails_400);
    router.add("POST", "/api/storage/clear", with(clear_storage), fails_400);
    router.add("POST", "/api/open-url", with(open_url),
               http::RouteOptions().this_computer_only("only this computer's own window can open links here"));
    router.add("GET", "/api/update/check", with(get_update_check), fails_400);
    // Automations and their web calls (the web-call address checks the automation's own token).
    router.add("GET", "/api/triggers", with(list_triggers), fails_400);
    router.add("POST", "/api/triggers", with(save_trigger), fails_400);
    router.add("DELETE", "/api/triggers/:id", with(delete_trigger), fails_400);
    router.add("POST", "/api/triggers/:id/fire", with(fire_trigger), fails_400);
    {
        // The refused web calls, by automation id, kept as long as the router.
        auto refusals = std::make_shared<HookRefusals>();
        router.add("POST", "/api/hooks/:id",
                   [node, refusals](http::Request& request) { return receive_hook(node, refusals, request); },
                   fails_400.body_read_by_handler());
    }
    // Mailboxes, Google sign-in (its callback passes without a key) and calendars.
    router.add("GET", "/api/email", with(list_email_accounts), fails_400);
    router.add("POST", "/api/email", with(save_email_account), fails_400);
    router.add("POST", "/api/email/test-settings", with(test_email_settings), fails_400);
    router.add("DELETE", "/api/email/:id", with(delete_email_account), fails_400);
    router.add("POST", "/api/email/:id/test", with(test_email_account), fails_400);
    router.add("GET", "/api/oauth/google/config", with(get_google_config), fails_400);
    router.add("POST", "/api/oauth/google/config", with(save_google_config), fails_400);
    router.add("POST", "/api/oauth/google/start", with(start_google_sign_in), fails_400);
    router.add("GET", "/api/oauth/google/callback", with(google_sign_in_callback), fails_400);
    router.add("GET", "/api/calendars", with(list_calendars), fails_400);
    router.add("POST", "/api/calendars", with(save_calendar), fails_400);
    router.add("DELETE", "/api/calendars/:id", with(delete_calendar), fails_400);
    router.add("POST", "/api/calendars/:id/test", with(test_calendar), fails_400);
    router.add("POST", "/api/calendars/:id/google-start", with(start_calendar_google_sign_in), fails_400);
    // Media on this computer: the model catalogue, models added from the hub or from here, the
    // engine's state and downloads, and the work another computer of the account sends.
    router.add("GET", "/api/media/catalog", with(get_media_catalog));
    router.add("GET", "/api/media/search", with(search_media_models), fails_400);
    router.add("POST", "/api/media/custom", with(add_custom_media_model), fails_400);
    router.add("DELETE", "/api/media/custom", with(delete_custom_media_model), fails_400);
    router.add("POST", "/api/media/remove", with(remove_media_model_files), fails_400);
    const http::RouteOptions media_here =
        fails_400.this_computer_only("models are added from the computer that holds them");
    router.add("POST", "/api/media/local/inspect", with(inspect_local_media_model), media_here);
    router.add("POST", "/api/media/local", with(add_local_media_model_route), media_here);
    router.add("GET", "/api/media/engine/status", with(get_media_engine_status));
    router.add("POST", "/api/media/engine/download", with(start_media_engine_download), fails_400);
    router.add("POST", "/api/media/make", with(make_media_for_other_computer),
               fails_400.body_up_to(kMediaMakeBodyLimit));
    // The media settings: cloud services per kind, their tests, the ComfyUI check and "Try it".
    router.add("GET", "/api/media/config", with(get_media_config), fails_400);
    router.add("POST", "/api/media/config", with(set_media_config), fails_400);
    router.add("POST", "/api/media/cloud", with(set_media_cloud), fails_400);
    router.add("DELETE", "/api/media/cloud", with(delete_media_cloud), fails_400);
    router.add("POST", "/api/media/cloud/test", with(test_media_cloud), fails_400);
    router.add("POST", "/api/media/test", with(test_comfy_server), fails_400);
    router.add("POST", "/api/media/try", with(try_media_route), fails_400.body_up_to(kMediaTryBodyLimit));
    // Hearing and speaking.
    router.add("GET", "/api/speech/config", with(get_speech_config), fails_400);
    router.add("POST", "/api/speech/config", with(set_speech_config), fails_400);
    router.add("GET", "/api/speech/voices", with(get_speech_voices), fails_400);
    router.add("POST", "/api/speech/transcribe", with(transcribe_recording), fails_400);
    router.add("POST", "/api/speech/speak", with(speak_text), fails_400);

    // The phone line: its settings, test calls and texts, and the carrier's events. The events route
    // keeps the signatures it took for as long as the router.
    router.add("GET", "/api/phone/config", with(get_phone_config), fails_400);
    router.add("POST", "/api/phone/config", with(set_phone_config), fails_400);
    router.add("GET", "/api/phone/status", with(get_phone_status), fails_400);
    router.add("POST", "/api/phone/call", with(place_phone_call), fails_400);
    router.add("POST", "/api/phone/sms", with(send_phone_text), fails_400);
    {
        // The carrier may send an event again, with its first time stamp, after the node was down.
        auto seen = std::make_shared<ReplayCache>(std::nullopt);
        router.add("POST", "/api/phone/events",
                   [node, seen](http::Request& request) { return receive_phone_event(node, seen, request); }, fails_400);
    }

    // The VR office: its link and line key, the agents' lines, and who may see it yet.
    router.add("GET", "/api/office", with(get_office_settings), fails_400);
    router.add("POST", "/api/office", with(set_office_settings), fails_400);
    router.add("GET", "/api/office/access", with(get_office_access), fails_400);
    router.add("POST", "/api/office/notify", with(set_office_notify), fails_400);

    finish_router(router, node_router_parts(node));
    router.layer(serve_error_layer());
    return router;
}

}  // namespace corvane
