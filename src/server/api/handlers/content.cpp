#include "server/api/handlers/content.hpp"

#include <nlohmann/json.hpp>

#include "core/account/service/account_client.hpp"
#include "core/state/state.hpp"
#include "server/api/answers.hpp"
#include "server/api/handlers/route_tables.hpp"
#include "server/api/node_context.hpp"
#include "server/api/node_routes.hpp"

namespace corvane {

http::Answer get_content(std::shared_ptr<NodeContext> node, std::shared_ptr<EngineState> engine, http::Request&) {
    auto reading = account_service_base(engine);
    std::string service_url = co_await std::move(reading);
    auto step = account_content(*engine->http_client, std::move(service_url), engine->app_paths.account_dir, *node->blocking);
    co_return http::json_response(co_await std::move(step));
}

// The routes of this area.
void add_content_routes(NodeRoutes& routes) {
    routes.get("/api/content", get_content);
}

}  // namespace corvane
