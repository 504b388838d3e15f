// The route table of each area of the node API, defined at the end of the area's handlers
// (node_routes.hpp gives the form). The node adds them in the order of server/routes.cpp.
#pragma once

namespace corvane {

// Declares one registration function for each area of the node API, so the code that builds the
// routes needs no area's own header. Each function takes the caller's NodeRoutes by reference and
// adds its area's paths to it. The class is only forward-declared, which is enough for reference
// parameters; a file that defines one of these functions needs node_routes.hpp as well. A
// definition whose parameters differ from the declaration here compiles as a separate overload,
// and the mistake shows only when linking.
class NodeRoutes;

void add_node_routes(NodeRoutes& routes);
void add_settings_routes(NodeRoutes& routes);
void add_auth_keys_routes(NodeRoutes& routes);
void add_secrets_routes(NodeRoutes& routes);
void add_tools_routes(NodeRoutes& routes);
void add_models_routes(NodeRoutes& routes);
void add_feedback_routes(NodeRoutes& routes);
void add_account_routes(NodeRoutes& routes);
// Both of its paths start with /api/account/, so that prefix does not belong to add_account_routes
// alone.
void add_reports_routes(NodeRoutes& routes);
void add_account_devices_routes(NodeRoutes& routes);
void add_account_overview_routes(NodeRoutes& routes);
void add_backups_routes(NodeRoutes& routes);
// Adds the endpoint's two paths only; the layer that reshapes their errors comes from
// serve_error_layer and has to be installed separately.
void add_serve_routes(NodeRoutes& routes);
void add_providers_routes(NodeRoutes& routes);
void add_defaults_routes(NodeRoutes& routes);
void add_downloads_routes(NodeRoutes& routes);
void add_local_routes(NodeRoutes& routes);
void add_hub_routes(NodeRoutes& routes);
void add_load_file_routes(NodeRoutes& routes);
void add_ollama_routes(NodeRoutes& routes);
void add_local_runtime_routes(NodeRoutes& routes);
// Also holds /api/local/runtime/install, although that path lies under the /api/local prefix.
void add_runtime_routes(NodeRoutes& routes);
// Also adds GET /api/runners/presets, whose handler is defined in runner_presets.cpp.
void add_runners_routes(NodeRoutes& routes);
void add_training_routes(NodeRoutes& routes);
void add_sync_peer_routes(NodeRoutes& routes);
void add_chats_routes(NodeRoutes& routes);
void add_skills_routes(NodeRoutes& routes);
void add_agents_routes(NodeRoutes& routes);
void add_projects_routes(NodeRoutes& routes);
void add_team_import_routes(NodeRoutes& routes);
void add_folders_routes(NodeRoutes& routes);
void add_content_routes(NodeRoutes& routes);
void add_trash_routes(NodeRoutes& routes);
void add_chat_send_routes(NodeRoutes& routes);
void add_chat_files_routes(NodeRoutes& routes);
void add_chat_settings_routes(NodeRoutes& routes);
void add_sync_routes(NodeRoutes& routes);
void add_via_routes(NodeRoutes& routes);
void add_people_routes(NodeRoutes& routes);
void add_shared_routes(NodeRoutes& routes);
void add_shared_held_routes(NodeRoutes& routes);
void add_ui_pack_routes(NodeRoutes& routes);
void add_storage_routes(NodeRoutes& routes);
void add_open_url_routes(NodeRoutes& routes);
void add_update_routes(NodeRoutes& routes);
void add_triggers_routes(NodeRoutes& routes);
void add_email_routes(NodeRoutes& routes);
void add_google_sign_in_routes(NodeRoutes& routes);
void add_calendars_routes(NodeRoutes& routes);
void add_media_models_routes(NodeRoutes& routes);
void add_media_engine_routes(NodeRoutes& routes);
void add_media_make_routes(NodeRoutes& routes);
void add_media_settings_routes(NodeRoutes& routes);
void add_speech_routes(NodeRoutes& routes);
void add_phone_routes(NodeRoutes& routes);
void add_office_routes(NodeRoutes& routes);

}  // namespace corvane
