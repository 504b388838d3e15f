/*
 * Serves the backup routes, for archives in a local folder and for the one kept through the
 * account service. Each handler starts a core coroutine or a blocking job, awaits it and wraps the
 * result as JSON. Both restore routes end alike: an archive is opened, from the folder or by
 * download, and the reader goes to restore_backup. Reading the cloud backup's information and
 * deleting it are plain account service calls.
 */
#include "server/api/handlers/backups.hpp"

#include <nlohmann/json.hpp>

#include "core/account/service/account_client.hpp"
#include "core/backup/archive.hpp"
#include "core/backup/cloud_backups.hpp"
#include "core/backup/local_backups.hpp"
#include "core/backup/restore.hpp"
#include "core/common/files.hpp"
#include "core/config/paths.hpp"
#include "core/state/state.hpp"
#include "core/record/json_body.hpp"
#include "core/record/record_io.hpp"
#include "server/api/answers.hpp"
#include "server/api/handlers/route_tables.hpp"
#include "server/api/node_context.hpp"
#include "server/api/node_routes.hpp"
#include "server/api/records/account_records.hpp"
#include "server/api/records/settings_lists.hpp"

namespace corvane {

namespace {

// Answered after the awaited work has finished, so a step that throws never reaches it.
nlohmann::json ok() { return nlohmann::json{{"ok", true}}; }

}  // namespace

http::Answer get_local_backups(std::shared_ptr<NodeContext> node, std::shared_ptr<EngineState> engine, http::Request&) {
    LocalBackup settings;
    {
        // The block ends the life of what config.read() returned before the folder is listed; only
        // the copied settings are carried past the next await.
        auto config = co_await engine->config.read();
        settings = config->account.local_backup;
    }
    // The folder and the account are worked out here and captured by value, so the job needs
    // neither the settings nor the engine. With no folder, the list is an empty array.
    auto list = [folder = local_backup_folder(settings), account = current_account_folder(engine->app_paths)] {
        if (!folder) return nlohmann::json::array();
        try {
            return list_backup_files(*folder, account);
        } catch (const std::exception&) {
            // A folder that cannot be read (not made yet, say) lists no files.
            return nlohmann::json::array();
        }
    };
    nlohmann::json files = co_await run_blocking(*node->blocking, std::move(list));

    nlohmann::json parts = nlohmann::json::array();
    // The parts come from the fixed BACKUP_PARTS table, so they are the same whatever the settings
    // or the folder hold.
    for (const BackupPart& part : BACKUP_PARTS) parts.push_back(backup_part_item(part));
    const std::optional<fs::path> home = home_dir();

    // An ordered object keeps the keys as inserted: settings, files, parts, home.
    nlohmann::ordered_json answer;
    answer["settings"] = record_to_json(settings);
    answer["files"] = std::move(files);
    answer["parts"] = std::move(parts);
    // Without a known home folder, the answer still carries a string, "~", rather than null.
    answer["home"] = home ? home->string() : std::string("~");
    co_return http::json_response(answer);
}

http::Answer save_local_backups(std::shared_ptr<NodeContext> node, std::shared_ptr<EngineState> engine,
                                LocalBackup body, http::Request&) {
    auto change = [body = std::move(body)](AppConfig& config) {
        // The posted record is settled against the one stored in the config being changed, not
        // against a copy read earlier in the request.
        config.account.local_backup = settings_to_store(body, config.account.local_backup);
        return true;
    };
    auto saving = change_engine_config(engine, *node->blocking, std::move(change), false);
    co_await std::move(saving);
    co_return http::json_response(ok());
}

http::Answer make_local_backup_now(std::shared_ptr<NodeContext> node, std::shared_ptr<EngineState> engine,
                                   http::Request&) {
    auto making = make_local_backup(engine, node->blocking);
    const LocalBackupMade made = co_await std::move(making);
    co_return http::json_response(
        nlohmann::json{{"ok", true}, {"file", made.file}, {"size", made.size}, {"plain_size", made.plain_size}});
}

http::Answer restore_local_backup(std::shared_ptr<NodeContext> node, std::shared_ptr<EngineState> engine,
                                  LocalRestoreBody body, http::Request&) {
    // Opening comes first and is awaited by itself: when it throws, for whatever reason,
    // restore_backup is never called and nothing is restored.
    auto opening = open_local_backup(engine, node->blocking, body.file, std::move(body.password));
    std::shared_ptr<ArchiveReader> archive = co_await std::move(opening);
    // The restore takes the whole node, unlike the opening, which needs just the engine and the
    // blocking pool. The reader is moved in, so this handler keeps no hold on the archive.
    auto restoring = restore_backup(node, std::move(archive));
    co_await std::move(restoring);
    co_return http::json_response(ok());
}

http::Answer get_cloud_backup(std::shared_ptr<NodeContext> node, std::shared_ptr<EngineState> engine, http::Request&) {
    auto asking = account_call(engine, node->blocking, "backup_info", nlohmann::json::object(), true);
    co_return http::json_response(co_await std::move(asking));
}

http::Answer upload_cloud_backup_route(std::shared_ptr<NodeContext> node, std::shared_ptr<EngineState> engine,
                                       http::Request&) {
    auto uploading = upload_cloud_backup_now(engine, node->blocking);
    co_return http::json_response(co_await std::move(uploading));
}

http::Answer delete_cloud_backup(std::shared_ptr<NodeContext> node, std::shared_ptr<EngineState> engine,
                                 http::Request&) {
    auto deleting = account_call(engine, node->blocking, "backup_delete", nlohmann::json::object(), true);
    co_return http::json_response(co_await std::move(deleting));
}

http::Answer restore_cloud_backup(std::shared_ptr<NodeContext> node, std::shared_ptr<EngineState> engine,
                                  http::Request& request) {
    // The settings page posts nothing: an empty body is an empty record.
    CloudRestoreBody body;
    // A body that is present is read before the download starts, so one that cannot be read costs
    // no transfer. With an empty body, the password keeps the record's default value.
    if (!request.body.empty()) body = read_json_body<CloudRestoreBody>(request.headers.get("content-type"), request.body);
    auto downloading = download_cloud_backup(engine, node->blocking, std::move(body.password));
    std::shared_ptr<ArchiveReader> archive = co_await std::move(downloading);
    auto restoring = restore_backup(node, std::move(archive));
    co_await std::move(restoring);
    co_return http::json_response(ok());
}

// The routes of this area.
void add_backups_routes(NodeRoutes& routes) {
    routes.get("/api/account/backup/local", get_local_backups, fails_400);
    routes.post<LocalBackup>("/api/account/backup/local", save_local_backups, fails_400);
    routes.post("/api/account/backup/local/now", make_local_backup_now, fails_400);
    routes.post<LocalRestoreBody>("/api/account/backup/local/restore", restore_local_backup, fails_400);
    // One path serves three methods: GET reads the backup's information, POST uploads a new backup
    // and DELETE removes it.
    routes.get("/api/account/backup", get_cloud_backup, fails_400);
    routes.post("/api/account/backup", upload_cloud_backup_route, fails_400);
    routes.del("/api/account/backup", delete_cloud_backup, fails_400);
    // Registered without a record type, unlike the local restore, because the handler reads the
    // body itself to let an empty one through.
    routes.post("/api/account/backup/restore", restore_cloud_backup, fails_400);
}

}  // namespace corvane
