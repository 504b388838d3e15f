/*
 * Reports the state of the interface pack and runs an update check on demand. Both routes work on
 * the one node->ui_pack, which the check receives as the shared object itself.
 */
#include "server/api/handlers/ui_pack.hpp"

#include <nlohmann/json.hpp>

#include "core/account/service/account_client.hpp"
#include "core/housekeeping/pack_update.hpp"
#include "server/api/answers.hpp"
#include "server/api/handlers/route_tables.hpp"
#include "server/api/node_context.hpp"
#include "server/api/node_routes.hpp"

namespace corvane {

// Awaits nothing and starts no check: the answer is whatever node->ui_pack holds at this moment.
http::Answer get_ui_pack(std::shared_ptr<NodeContext> node, http::Request&) {
    co_return http::json_response(ui_pack_status(*node->ui_pack));
}

http::Answer check_ui_pack_route(std::shared_ptr<NodeContext> node, std::shared_ptr<EngineState> engine,
                                 http::Request&) {
    // The place has to be known before the check can be built, which then takes it over.
    UiPackPlace place = co_await ui_pack_place(engine);
    auto check = check_ui_pack(std::move(place), node->ui_pack, *node->blocking);
    co_return http::json_response(co_await std::move(check));
}

// The routes of this area.
void add_ui_pack_routes(NodeRoutes& routes) {
    routes.get("/api/ui-pack", get_ui_pack);
    routes.post("/api/ui-pack", check_ui_pack_route, fails_400);
}

}  // namespace corvane
