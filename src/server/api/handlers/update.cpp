/*
 * Passes the update question to check_for_update and answers with the JSON it yields.
 */
#include "server/api/handlers/update.hpp"

#include <nlohmann/json.hpp>

#include "core/account/service/update_check.hpp"
#include "server/api/answers.hpp"
#include "server/api/handlers/route_tables.hpp"
#include "server/api/node_context.hpp"
#include "server/api/node_routes.hpp"

namespace corvane {

http::Answer get_update_check(std::shared_ptr<NodeContext>, std::shared_ptr<EngineState> engine, http::Request&) {
    // Nothing is caught here, so an exception from the check leaves through the co_await and is
    // left to the route's fails_400 option.
    auto check = check_for_update(engine);
    co_return http::json_response(co_await std::move(check));
}

// The routes of this area.
void add_update_routes(NodeRoutes& routes) {
    routes.get("/api/update/check", get_update_check, fails_400);
}

}  // namespace corvane
