/*
 * Serves the overview, unload and hub listing routes for local models by passing each to the local
 * model state held in the engine state. Building the overview is blocking work, so it runs on the
 * node's blocking pool, while the other two await their operation directly. Unloading also changes
 * that shared state: the runner stops first, then the current model is cleared.
 */
#include "server/api/handlers/local_runtime.hpp"

#include <nlohmann/json.hpp>

#include "core/common/blocking.hpp"
#include "core/common/error.hpp"
#include "core/state/state.hpp"
#include "core/local/overview.hpp"
#include "core/local/runner.hpp"
#include "core/local/runtime_host.hpp"
#include "core/local/state.hpp"
#include "core/record/query.hpp"
#include "core/local/hub_files.hpp"
#include "core/runtime/runner_table.hpp"
#include "server/api/answers.hpp"
#include "server/api/handlers/route_tables.hpp"
#include "server/api/node_context.hpp"
#include "server/api/node_routes.hpp"
#include "server/api/records/query_records.hpp"

namespace corvane {

http::Answer get_local_overview(std::shared_ptr<NodeContext> node, std::shared_ptr<EngineState> engine,
                                http::Request&) {
    // This shared pointer is copied into the job below, so the state stays alive while another
    // thread reads it.
    std::shared_ptr<LocalModelState> local = engine->local_runtime;
    // The records inside keep their declared member order, so the text is written from the ordered form.
    auto build = [local] {
        // With the replace handler, bytes that are not valid UTF-8 become the replacement
        // character; the default handler would throw and lose the whole overview.
        return local_models_overview(*local, overview_sources(*local))
            .dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    };
    std::string text = co_await run_blocking(*node->blocking, std::move(build));
    co_return http::text_response(200, std::move(text), "application/json");
}

http::Answer unload_local_runner(std::shared_ptr<NodeContext>, std::shared_ptr<EngineState> engine, http::Request&) {
    std::shared_ptr<LocalModelState> local = engine->local_runtime;
    co_await stop_runner(local->runners, kModelRunnerId);
    // Reached only once the stop has finished; if the stop throws, the current model stays set.
    local->set_current_model(std::nullopt);
    co_return http::ok_response();
}

http::Answer get_hub_files(std::shared_ptr<NodeContext>, std::shared_ptr<EngineState> engine, http::Request& request) {
    HubFilesQuery query = read_query<HubFilesQuery>(request.query);
    std::shared_ptr<LocalModelState> local = engine->local_runtime;
    auto listing = hub_repo_files(local, std::move(query.repo));
    std::vector<nlohmann::json> files = co_await std::move(listing);
    co_return http::json_response(nlohmann::json(std::move(files)));
}

// The routes of this area.
void add_local_runtime_routes(NodeRoutes& routes) {
    routes.get("/api/local", get_local_overview);
    routes.post("/api/local/unload", unload_local_runner);
    routes.get("/api/local/hub-files", get_hub_files, fails_400);
}

}  // namespace corvane
