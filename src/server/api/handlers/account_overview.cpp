/*
 * Relays two GET requests to the account service through one shared coroutine, which sends an
 * empty JSON object under the given operation name and answers with the JSON it gets back.
 */
#include "server/api/handlers/account_overview.hpp"

#include <nlohmann/json.hpp>

#include "core/account/service/account_client.hpp"
#include "core/state/state.hpp"
#include "server/api/answers.hpp"
#include "server/api/handlers/route_tables.hpp"
#include "server/api/node_context.hpp"
#include "server/api/node_routes.hpp"

namespace corvane {

namespace {

http::Answer signed_in_read(std::shared_ptr<NodeContext> node, std::string op) {
    // These handlers are given only the node, so the engine state is looked up through its handle
    // and kept in this local while the call is awaited.
    auto engine = current_engine_state(node->handle);
    nlohmann::json sent = nlohmann::json::object();
    nlohmann::json answer = co_await account_call(engine, node->blocking, std::move(op), std::move(sent), true);
    co_return http::json_response(answer);
}

}  // namespace

http::Answer get_account_me(std::shared_ptr<NodeContext> node, http::Request&) {
    co_return co_await signed_in_read(std::move(node), "me");
}

http::Answer get_account_export(std::shared_ptr<NodeContext> node, http::Request&) {
    co_return co_await signed_in_read(std::move(node), "export");
}

// The routes of this area.
void add_account_overview_routes(NodeRoutes& routes) {
    routes.get("/api/account/me", get_account_me, fails_400);
    routes.get("/api/account/export", get_account_export, fails_400);
}

}  // namespace corvane
