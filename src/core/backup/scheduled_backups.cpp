#include "core/backup/scheduled_backups.hpp"

namespace corvane {

// Backups are not made yet: both tasks end at once.
boost::asio::awaitable<void> run_local_backup(std::shared_ptr<EngineState>, std::shared_ptr<BlockingPool>) {
    co_return;
}

boost::asio::awaitable<void> upload_cloud_backup(std::shared_ptr<EngineState>, std::shared_ptr<BlockingPool>) {
    co_return;
}

}  // namespace corvane
