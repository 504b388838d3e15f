// The backups the account side starts: the account loop's scheduled ones and the first one under a
// new password's key. The backup subsystem makes them (it takes the account's keys and client), so
// they are handed in from above rather than included here; each one handles (logs) its own failures.
#pragma once
#include <functional>
#include <memory>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

namespace corvane {

struct EngineState;
struct LocalBackup;
class BlockingPool;

struct AccountBackups {
    using Task = std::function<boost::asio::awaitable<void>(std::shared_ptr<EngineState>, std::shared_ptr<BlockingPool>)>;
    // The scheduled local backup (made only when due by its settings), and the cloud backup's upload.
    Task local;
    Task cloud;
    // After the keys were made anew, with the local backup settings saved with them: starts a local
    // backup under the new key in the background when those settings have the backups on.
    std::function<void(std::shared_ptr<EngineState>, std::shared_ptr<BlockingPool>, const LocalBackup&,
                       boost::asio::any_io_executor)>
        after_new_keys;
};

}  // namespace corvane
