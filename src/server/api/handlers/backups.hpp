// Backups of the account: local backup files in a folder of the person's choosing
// (/api/account/backup/local...) and the account service's stored copy (/api/account/backup...),
// each made now, listed or described, and restored keeping this computer's sign-in.
#pragma once
#include <memory>

#include "server/api/http.hpp"

namespace corvane {

struct NodeContext;
struct EngineState;
struct LocalBackup;
struct LocalRestoreBody;

http::Answer get_local_backups(std::shared_ptr<NodeContext> node, std::shared_ptr<EngineState> engine,
                               http::Request& request);
http::Answer save_local_backups(std::shared_ptr<NodeContext> node, std::shared_ptr<EngineState> engine,
                                LocalBackup body, http::Request& request);
http::Answer make_local_backup_now(std::shared_ptr<NodeContext> node, std::shared_ptr<EngineState> engine,
                                   http::Request& request);
http::Answer restore_local_backup(std::shared_ptr<NodeContext> node, std::shared_ptr<EngineState> engine,
                                  LocalRestoreBody body, http::Request& request);

http::Answer get_cloud_backup(std::shared_ptr<NodeContext> node, std::shared_ptr<EngineState> engine,
                              http::Request& request);
http::Answer upload_cloud_backup_route(std::shared_ptr<NodeContext> node, std::shared_ptr<EngineState> engine,
                                       http::Request& request);
http::Answer delete_cloud_backup(std::shared_ptr<NodeContext> node, std::shared_ptr<EngineState> engine,
                                 http::Request& request);
http::Answer restore_cloud_backup(std::shared_ptr<NodeContext> node, std::shared_ptr<EngineState> engine,
                                  http::Request& request);

}  // namespace corvane
