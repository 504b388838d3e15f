#include "server/api/handlers/trash.hpp"

#include <nlohmann/json.hpp>

#include "core/common/times.hpp"
#include "core/engine/engine.hpp"
#include "core/housekeeping/recently_deleted.hpp"
#include "server/api/answers.hpp"
#include "server/api/node_context.hpp"

namespace corvane {

http::asio::awaitable<http::Response> get_trash(std::shared_ptr<NodeContext> node, http::Request&) {
    auto engine = current_engine_state(node->handle);
    auto job = [engine] { return trash_list_json(list_trash(engine->app_paths.account_dir), now_millis()); };
    co_return http::json_response(co_await run_blocking(*node->blocking, std::move(job)));
}

}  // namespace corvane
