#include "core/sync/after_sign_in.hpp"

#include <exception>

#include <spdlog/spdlog.h>

#include "core/account/service/account_computers.hpp"
#include "core/account/service/account_memory.hpp"
#include "core/common/task_group.hpp"
#include "core/state/state.hpp"
#include "core/sync/sync_now.hpp"

namespace corvane {

namespace asio = boost::asio;

asio::awaitable<void> sync_after_sign_in(std::shared_ptr<EngineState> engine, std::shared_ptr<BlockingPool> blocking) {
    try {
        co_await sync_now(std::move(engine), blocking);
    } catch (const std::exception& e) {
        spdlog::warn("sync after sign-in: {}", e.what());
    }
}

void start_sync_after_sign_in(const std::shared_ptr<EngineState>& engine, std::shared_ptr<BlockingPool> blocking,
                              const asio::any_io_executor& executor) {
    forget_account_computers(*engine->account_memory);
    engine->background_tasks->spawn(executor, sync_after_sign_in(engine, std::move(blocking)));
}

}  // namespace corvane
