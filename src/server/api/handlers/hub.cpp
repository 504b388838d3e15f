/*
 * Hands a model search and a card lookup to the local model code, lending it the download client
 * of the engine's download manager, and shapes the results as JSON.
 */
#include "server/api/handlers/hub.hpp"

#include <nlohmann/json.hpp>

#include "core/state/state.hpp"
#include "core/local/hub_search.hpp"
#include "core/local/model_cards.hpp"
#include "core/record/query.hpp"
#include "core/runtime/downloads.hpp"
#include "server/api/answers.hpp"
#include "server/api/handlers/route_tables.hpp"
#include "server/api/node_context.hpp"
#include "server/api/node_routes.hpp"
#include "server/api/records/query_records.hpp"

namespace corvane {

http::Answer search_hub_models(std::shared_ptr<NodeContext>, std::shared_ptr<EngineState> state,
                               http::Request& request) {
    auto query = read_query<HubSearchQuery>(request.query);
    auto searching = hub_search(state->local_runtime, download_client(*state->downloads), std::move(query.q));
    std::vector<nlohmann::json> items = co_await std::move(searching);
    // No matches give an empty array, not null.
    co_return http::json_response(nlohmann::json(std::move(items)));
}

http::Answer get_model_cards(std::shared_ptr<NodeContext>, std::shared_ptr<EngineState> state, http::Request& request) {
    auto query = read_query<CardsQuery>(request.query);
    // The parsed list is kept here because it later supplies the keys of the answer.
    std::vector<std::string> repos = card_repos(query.repos);
    auto fetching = fetch_model_cards(state->local_runtime, download_client(*state->downloads), repos);
    std::vector<std::optional<nlohmann::json>> cards = co_await std::move(fetching);
    // Made an object from the start, so that an answer without cards is {} and not null.
    nlohmann::json answer = nlohmann::json::object();
    // Cards belong to repositories by position. For repos a and b with a card for b alone, the
    // answer holds just the key b; a repository without a card is left out, not sent as null.
    for (size_t i = 0; i < repos.size() && i < cards.size(); ++i)
        if (cards[i]) answer[repos[i]] = std::move(*cards[i]);
    co_return http::json_response(answer);
}

// The routes of this area.
void add_hub_routes(NodeRoutes& routes) {
    routes.get("/api/local/search", search_hub_models, fails_400);
    routes.get("/api/local/cards", get_model_cards);
}

}  // namespace corvane
