/*
 * Reports what the node keeps on disk and clears a chosen part of it. Both handlers copy what they
 * need into a job and await run_blocking, so the file work does not run in the handler itself and
 * no config guard is held meanwhile.
 */
#include "server/api/handlers/storage.hpp"

#include <chrono>

#include <nlohmann/json.hpp>

#include "core/state/state.hpp"
#include "core/housekeeping/storage.hpp"
#include "core/runtime/model_files.hpp"
#include "core/record/json_body.hpp"
#include "server/api/answers.hpp"
#include "server/api/handlers/route_tables.hpp"
#include "server/api/node_context.hpp"
#include "server/api/node_routes.hpp"
#include "server/api/records/node_records.hpp"

namespace corvane {

http::Answer get_storage(std::shared_ptr<NodeContext> node, std::shared_ptr<EngineState> state, http::Request&) {
    std::vector<StorageMediaModel> media;
    {
        // The guard lives only in this block: the models are copied out, so the config is free
        // again before the slow disk work starts.
        auto config = co_await state->config.read();
        media = storage_media_models(config->media);
    }
    auto job = [paths = state->app_paths, media = std::move(media), measures = state->blobs_measures] {
        return storage_overview(paths, media, std::chrono::system_clock::now(), *measures);
    };
    co_return http::json_response(co_await run_blocking(*node->blocking, std::move(job)));
}

http::Answer clear_storage(std::shared_ptr<NodeContext> node, std::shared_ptr<EngineState>, StorageClear body,
                           http::Request&) {
    auto job = [paths = current_engine_state(node->handle)->app_paths, body = std::move(body)] {
        // A named leftover wins: with both fields set, only the leftover is removed and `dir` is
        // ignored.
        if (!body.leftover.empty()) return clear_runtime_leftover(paths, body.leftover);
        return clear_storage_dir(paths, body.dir);
    };
    const uint64_t freed = co_await run_blocking(*node->blocking, std::move(job));
    co_return http::json_response(nlohmann::json{{"freed", freed}, {"ok", true}});
}

// The routes of this area.
void add_storage_routes(NodeRoutes& routes) {
    routes.get("/api/storage", get_storage, fails_400);
    routes.post<StorageClear>("/api/storage/clear", clear_storage, fails_400);
}

}  // namespace corvane
