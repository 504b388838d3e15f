/*
 * Answers the four team-folder routes. The three that take a ScanBody move its root into a job,
 * run that job on the node's blocking pool and turn what it returns into JSON. The import instead
 * hands a function to change_engine_config, which runs it on the configuration, and gets its
 * result back through a shared object. Nothing is kept here between requests: the import works
 * from the root and slugs in its own body, not from an earlier scan.
 */
#include "server/api/handlers/team_import.hpp"

#include <nlohmann/json.hpp>

#include "core/common/text.hpp"
#include "core/state/state.hpp"
#include "core/record/json_body.hpp"
#include "core/team/import_team.hpp"
#include "server/api/answers.hpp"
#include "server/api/handlers/route_tables.hpp"
#include "server/api/node_context.hpp"
#include "server/api/node_routes.hpp"
#include "server/api/records/chat_records.hpp"
#include "server/api/records/node_answers.hpp"
#include "core/record/record_io.hpp"

namespace corvane {

namespace asio = boost::asio;

http::Answer scan_team(std::shared_ptr<NodeContext> node, std::shared_ptr<EngineState> engine, ScanBody body,
                       http::Request&) {
    auto job = [engine, root = std::move(body.root)] {
        // Starting from an explicit array makes a folder without agents answer []; a default-made
        // ordered_json would be written as null.
        nlohmann::ordered_json out = nlohmann::ordered_json::array();
        for (const FoundAgent& found : scan_team_folder(engine->app_paths, root)) out.push_back(found_agent_to_json(found));
        return out;
    };
    co_return http::json_response(co_await run_blocking(*node->blocking, std::move(job)));
}

http::Answer skipped_team_folders(std::shared_ptr<NodeContext> node, std::shared_ptr<EngineState>, ScanBody body,
                                  http::Request&) {
    auto job = [root = std::move(body.root)] {
        // The list is an array from the start, so a folder with nothing skipped answers
        // {"skipped":[]} and the key is present either way.
        nlohmann::ordered_json list = nlohmann::ordered_json::array();
        for (const SkippedFolder& s : classify_team_folder(root)) list.push_back(skipped_folder_to_json(s));
        nlohmann::ordered_json out;
        out["skipped"] = std::move(list);
        return out;
    };
    co_return http::json_response(co_await run_blocking(*node->blocking, std::move(job)));
}

http::Answer make_starter(std::shared_ptr<NodeContext> node, std::shared_ptr<EngineState>, ScanBody body,
                          http::Request&) {
    // The path is turned into UTF-8 before it becomes JSON: a file name may hold bytes that are
    // not UTF-8, and nlohmann's dump throws on those by default.
    auto job = [root = std::move(body.root)] { return utf8_lossy(make_starter_team(root).native()); };
    std::string path = co_await run_blocking(*node->blocking, std::move(job));
    co_return http::json_response(record_to_json(PathAnswer{true, std::move(path)}));
}

http::Answer import_team(std::shared_ptr<NodeContext> node, std::shared_ptr<EngineState> engine, ImportTeamBody body,
                         http::Request&) {
    // The import's steps run under the settings writer, on the configuration in force: no other
    // settings change and no reader of the settings comes between them, and the configuration is
    // saved and put in force, with the providers and tools built anew, only when the import succeeds.
    auto result = std::make_shared<TeamImportResult>();
    // The lambda reports through the shared result, so even a copy of it writes to the object that
    // is read after the await.
    auto change = [engine, result, body = std::move(body)](AppConfig& config) {
        // import_team_folder expects a save step. Here it does nothing, because
        // change_engine_config saves the configuration after the lambda returns; saving in both
        // places would write it before the import is known to have succeeded.
        auto saved_by_the_change = [](const AppConfig&) {};
        *result = import_team_folder(engine->app_paths, config, saved_by_the_change, {}, body.root, body.slugs,
                                     body.triggers, body.default_model);
        // Reports the configuration as changed whatever the import found. A throw from
        // import_team_folder leaves before this line, so a failed import never gets here.
        return true;
    };
    auto importing = change_engine_config(engine, *node->blocking, std::move(change), true);
    co_await std::move(importing);
    co_return http::json_response(team_import_result_to_json(*result));
}

// The routes of this area.
void add_team_import_routes(NodeRoutes& routes) {
    routes.post<ImportTeamBody>("/api/agents/import-team", import_team, fails_400);
    routes.post<ScanBody>("/api/agents/import-team/scan", scan_team, fails_400);
    routes.post<ScanBody>("/api/agents/import-team/skipped", skipped_team_folders, fails_400);
    routes.post<ScanBody>("/api/agents/import-team/starter", make_starter, fails_400);
}

}  // namespace corvane
