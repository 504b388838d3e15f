// The scheduled backups the account loop starts: a local backup into the chosen folder and a cloud
// backup to the account service. Each is a task of its own that decides by its own schedule and
// settings whether a backup is made, and handles (logs) its own failures; neither ever throws.
#pragma once
#include <memory>

#include <boost/asio/awaitable.hpp>

#include "core/account/sign_in/account_backups.hpp"

namespace corvane {

struct EngineState;
class BlockingPool;

// Makes a local backup when one is due by the local backup settings; otherwise does nothing.
boost::asio::awaitable<void> run_local_backup(std::shared_ptr<EngineState> engine, std::shared_ptr<BlockingPool> blocking);

// Makes a local backup now, due or not, and handles its failure as a scheduled one does (logged,
// last_error and last_run recorded).
boost::asio::awaitable<void> run_local_backup_now(std::shared_ptr<EngineState> engine,
                                                  std::shared_ptr<BlockingPool> blocking);

// Uploads a cloud backup of the account folder (the loop starts it when one is due).
boost::asio::awaitable<void> upload_cloud_backup(std::shared_ptr<EngineState> engine,
                                                 std::shared_ptr<BlockingPool> blocking);

// The backups above, as the account loop and a password change start them.
AccountBackups account_backups();

}  // namespace corvane
