#include "server/api/handlers/models.hpp"

#include <nlohmann/json.hpp>

#include "core/account/reach/models_elsewhere.hpp"
#include "core/state/state.hpp"
#include "core/state/model_lists.hpp"
#include "core/record/query.hpp"
#include "server/api/answers.hpp"
#include "server/api/handlers/route_tables.hpp"
#include "server/api/node_routes.hpp"
#include "server/api/records/query_records.hpp"
#include "server/api/node_context.hpp"

namespace corvane {

namespace {

// How long the model list waits for a service's first list after a start or a settings change,
// counted from when that listing began: long enough for any service that answers, and paid once
// for one that does not.
constexpr std::chrono::seconds kFirstListWait{3};

}  // namespace

boost::asio::awaitable<nlohmann::json> model_items(std::shared_ptr<EngineState> state,
                                                   const std::vector<ProviderModel>& models) {
    auto items = nlohmann::json::array();
    auto guard = co_await state->provider_registry.read();
    std::shared_ptr<const ProviderRegistry> registry = *guard;
    for (const auto& m : models) {
        nlohmann::json item = {
            {"provider", m.provider},
            {"model", m.model},
            {"key", m.key},
            {"locality", m.locality == Locality::local ? "local" : "cloud"},
        };
        if (m.size_bytes) item["size_bytes"] = *m.size_bytes;
        if (m.label) item["label"] = *m.label;
        // The registry may have been rebuilt since the listing: such a model keeps neither flag.
        if (auto provider = registry ? find_provider(*registry, m.provider) : nullptr) {
            // The listing's own answers when given: asking the provider again may read files.
            item["tools"] = m.tools ? *m.tools : provider->uses_tools(m.model);
            item["vision"] = m.vision ? *m.vision : provider->sees_images_known(m.model) == Ability::yes;
        }
        items.push_back(std::move(item));
    }
    co_return items;
}

http::Answer get_models(std::shared_ptr<NodeContext> node, std::shared_ptr<EngineState> state, http::Request& request) {
    // Only the presence of `own` counts: another computer asks so, and must never get the models
    // this one learnt from a third.
    const ModelsQuery query = read_query<ModelsQuery>(request.query);
    // The page asks for fresh lists: every service is asked again in the background, and this
    // answer carries what is known, waiting briefly only for lists never had yet.
    ModelListRead read;
    read.ask_again = true;
    read.first_wait = kFirstListWait;
    std::vector<ProviderModel> models = (co_await known_models(state, read)).models;
    nlohmann::json items = co_await model_items(state, models);
    if (query.own) co_return http::json_response(items);

    // The other computers' models come from the cache only; a stale or missing one is answered as
    // it is while one background gathering renews it.
    std::optional<CachedModels> cached = state->models_elsewhere->cached();
    if (!cached || !models_still_fresh(cached->taken_at, std::chrono::steady_clock::now()))
        refresh_models_elsewhere_soon(state, node->executor);
    if (cached)
        for (auto& item : cached->items) items.push_back(std::move(item));
    co_return http::json_response(items);
}

http::Answer get_models_elsewhere(std::shared_ptr<NodeContext>, std::shared_ptr<EngineState> state,
                                  http::Request& request) {
    const bool fresh = read_query_map(request.query).contains("fresh");
    nlohmann::json reasons = co_await models_elsewhere_reasons(state, fresh);
    co_return http::json_response(reasons);
}

// The routes of this area.
void add_models_routes(NodeRoutes& routes) {
    routes.get("/api/models", get_models);
    routes.get("/api/models/elsewhere", get_models_elsewhere);
}

}  // namespace corvane
