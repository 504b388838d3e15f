#include "core/backup/scheduled_backups.hpp"

#include <exception>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include <nlohmann/json.hpp>
#include <spdlog/spdlog.h>

#include "core/backup/cloud_backups.hpp"
#include "core/backup/local_backups.hpp"
#include "core/common/times.hpp"
#include "core/config/records.hpp"
#include "core/state/state.hpp"

namespace corvane {

boost::asio::awaitable<void> run_local_backup(std::shared_ptr<EngineState> engine, std::shared_ptr<BlockingPool> blocking) {
    LocalBackup settings;
    {
        auto config = co_await engine->config.read();
        settings = config->account.local_backup;
    }
    if (!local_backup_due(settings, now())) co_return;
    auto making = run_local_backup_now(std::move(engine), std::move(blocking));
    co_await std::move(making);
}

boost::asio::awaitable<void> run_local_backup_now(std::shared_ptr<EngineState> engine,
                                                  std::shared_ptr<BlockingPool> blocking) {
    std::string failure;
    try {
        auto making = make_local_backup(engine, blocking);
        co_await std::move(making);
        co_return;
    } catch (const std::exception& e) {
        failure = e.what();
    }
    spdlog::warn("local backup: {}", failure);
    auto record = [failure, stamp = rfc3339(now())](AppConfig& config) {
        config.account.local_backup.last_error = failure;
        config.account.local_backup.last_run = stamp;
        return true;
    };
    try {
        auto saving = change_engine_config(engine, *blocking, std::move(record), false);
        co_await std::move(saving);
    } catch (const std::exception& e) {
        // The failure is logged above; the next pass tries again.
        spdlog::warn("local backup: could not record the failure: {}", e.what());
    }
}

boost::asio::awaitable<void> upload_cloud_backup(std::shared_ptr<EngineState> engine,
                                                 std::shared_ptr<BlockingPool> blocking) {
    std::string failure;
    try {
        auto uploading = upload_cloud_backup_now(engine, blocking);
        co_await std::move(uploading);
        co_return;
    } catch (const std::exception& e) {
        failure = e.what();
    }
    // `last_backup` stays as it was; the loop waits a backup's age from the attempt it stamped
    // before it tries again.
    spdlog::warn("cloud backup: {}", failure);
    auto record = [failure](AppConfig& config) {
        config.account.last_backup_error = failure;
        return true;
    };
    try {
        auto saving = change_engine_config(engine, *blocking, std::move(record), false);
        co_await std::move(saving);
    } catch (const std::exception& e) {
        // The failure is logged above.
        spdlog::warn("cloud backup: could not record the failure: {}", e.what());
    }
}

AccountBackups account_backups() {
    AccountBackups backups;
    backups.local = run_local_backup;
    backups.cloud = upload_cloud_backup;
    // Backups made so far open only with the old password: a first one under the new key is made at
    // once rather than at the next scheduled time.
    backups.after_new_keys = [](std::shared_ptr<EngineState> engine, std::shared_ptr<BlockingPool> blocking,
                                const LocalBackup& settings, boost::asio::any_io_executor executor) {
        if (!settings.enabled || !local_backup_folder(settings)) return;
        boost::asio::co_spawn(executor, run_local_backup_now(std::move(engine), std::move(blocking)),
                              boost::asio::detached);
    };
    return backups;
}

}  // namespace corvane
