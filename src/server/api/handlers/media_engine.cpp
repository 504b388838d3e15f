/*
 * Reports the state of the media engine and passes download requests on to it, both through the
 * engine client. The status route asks for health and download state one after the other and
 * merges them into one object, while the download route answers ok only after its request has been
 * awaited without a failure.
 */
#include "server/api/handlers/media_engine.hpp"

#include <nlohmann/json.hpp>

#include "core/state/state.hpp"
#include "core/media/engine_client.hpp"
#include "core/record/json_body.hpp"
#include "server/api/answers.hpp"
#include "server/api/handlers/route_tables.hpp"
#include "server/api/node_context.hpp"
#include "server/api/node_routes.hpp"
#include "server/api/records/media_records.hpp"

namespace corvane {

http::Answer get_media_engine_status(std::shared_ptr<NodeContext>, std::shared_ptr<EngineState> state, http::Request&) {
    std::optional<nlohmann::json> health = co_await media_engine_health(state);
    nlohmann::json download = co_await media_engine_download_status(state);
    // A health value is the sole sign of a running engine: without one the answer carries
    // "running" false and "health" null rather than an error.
    const bool running = health.has_value();
    co_return http::json_response(nlohmann::json{
        {"download", std::move(download)}, {"health", health ? std::move(*health) : nlohmann::json()}, {"running", running}});
}

http::Answer start_media_engine_download(std::shared_ptr<NodeContext> node, std::shared_ptr<EngineState> engine,
                                         EngineDl body, http::Request&) {
    auto asking = request_media_engine_download(engine, *node->blocking,
                                                std::move(body.kind), std::move(body.model));
    co_await std::move(asking);
    co_return http::ok_response();
}

// The routes of this area.
void add_media_engine_routes(NodeRoutes& routes) {
    routes.get("/api/media/engine/status", get_media_engine_status);
    routes.post<EngineDl>("/api/media/engine/download", start_media_engine_download, fails_400);
}

}  // namespace corvane
