#include "core/sync/sync_now.hpp"

#include "core/common/blocking.hpp"
#include "core/engine/engine.hpp"
#include "core/housekeeping/cleanup.hpp"

namespace corvane {

boost::asio::awaitable<void> sync_now(std::shared_ptr<EngineState> engine, BlockingPool& blocking) {
    auto cleanup = [account_dir = engine->app_paths.account_dir] { trash_housekeeping(account_dir); };
    co_await run_blocking(blocking, std::move(cleanup));
    // The exchange with the other computers comes with peer sync.
}

}  // namespace corvane
