/*
 * Serves the list of recently deleted items and carries out a purge or a restore of one of them.
 * Each handler packs its store work into a closure that owns what it uses, hands it to
 * run_blocking on the node's blocking executor, and answers once that has finished. Restoring has
 * a second stage: the engine's settings are reloaded after the item is back and before the answer
 * goes out.
 */
#include "server/api/handlers/trash.hpp"

#include <nlohmann/json.hpp>
#include <spdlog/spdlog.h>

#include "core/common/times.hpp"
#include "core/state/state.hpp"
#include "core/housekeeping/cleanup.hpp"
#include "core/housekeeping/recently_deleted.hpp"
#include "core/housekeeping/restore.hpp"
#include "core/record/record_io.hpp"
#include "core/sync/sync_shared.hpp"
#include "server/api/answers.hpp"
#include "server/api/handlers/route_tables.hpp"
#include "server/api/node_context.hpp"
#include "server/api/node_routes.hpp"
#include "server/api/records/node_answers.hpp"

namespace corvane {

http::Answer get_trash(std::shared_ptr<NodeContext> node, std::shared_ptr<EngineState> engine, http::Request&) {
    // Sharing ownership of the engine keeps its paths and tombstones alive while the job runs. The
    // clock is read inside the job, so the ages are measured when the list is made, not when the
    // request came in.
    auto job = [engine] {
        return trash_list_json(list_trash(engine->app_paths.account_dir, engine->sync_shared->tombstones), now_millis());
    };
    co_return http::json_response(co_await run_blocking(*node->blocking, std::move(job)));
}

http::Answer purge_trash_route(std::shared_ptr<NodeContext> node, std::shared_ptr<EngineState> engine,
                               http::Request& request) {
    // The id is copied into the job, which then needs nothing from the request.
    auto job = [engine, id = std::string(request.param("id"))] { purge_trash_item(engine->app_paths.account_dir, id); };
    co_await run_blocking(*node->blocking, std::move(job));
    co_return http::ok_response();
}

http::Answer restore_trash_route(std::shared_ptr<NodeContext> node, std::shared_ptr<EngineState> engine,
                                 http::Request& request) {
    auto job = [engine, id = std::string(request.param("id"))] {
        return restore_trash_item(engine->app_paths, engine->chat_store, id);
    };
    std::string message = co_await run_blocking(*node->blocking, std::move(job));
    // A failed restore throws before this block and reaches the route as an error; only a failed
    // reload is swallowed here.
    try {
        co_await reload_engine_settings(engine, *node->blocking);
    } catch (const std::exception& e) {
        // The item is back either way; the settings are read again at the next change.
        spdlog::warn("reloading the settings after a restore: {}", e.what());
    }
    co_return http::json_response(record_to_json(RestoredAnswer{std::move(message), true}));
}

// The routes of this area.
void add_trash_routes(NodeRoutes& routes) {
    routes.get("/api/trash", get_trash);
    routes.post("/api/trash/:id/purge", purge_trash_route, fails_400);
    routes.post("/api/trash/:id/restore", restore_trash_route, fails_400);
}

}  // namespace corvane
