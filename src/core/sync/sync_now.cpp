#include "core/sync/sync_now.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <spdlog/spdlog.h>

#include "core/common/blocking.hpp"
#include "core/engine/engine.hpp"
#include "core/housekeeping/cleanup.hpp"

namespace corvane {

namespace asio = boost::asio;

asio::awaitable<void> sync_cycle(std::shared_ptr<EngineState> engine, std::shared_ptr<BlockingPool> blocking) {
    auto cleanup = [account_dir = engine->app_paths.account_dir] { trash_housekeeping(account_dir); };
    co_await run_blocking(*blocking, std::move(cleanup));
}

asio::awaitable<void> sync_now(std::shared_ptr<EngineState> engine, std::shared_ptr<BlockingPool> blocking) {
    co_await sync_cycle(std::move(engine), std::move(blocking));
}

asio::awaitable<void> delayed_sync_job(std::shared_ptr<EngineState> engine, std::shared_ptr<BlockingPool> blocking,
                                       std::chrono::milliseconds delay) {
    asio::steady_timer timer(co_await asio::this_coro::executor, delay);
    co_await timer.async_wait(asio::use_awaitable);
    try {
        co_await sync_now(std::move(engine), std::move(blocking));
    } catch (const std::exception& e) {
        spdlog::warn("sync after a change: {}", e.what());
    }
}

}  // namespace corvane
