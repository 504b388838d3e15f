#include "server/api/handlers/models.hpp"

#include <nlohmann/json.hpp>

#include "core/engine/engine.hpp"
#include "core/record/query.hpp"
#include "server/api/answers.hpp"
#include "server/api/records/query_records.hpp"
#include "server/api/node_context.hpp"

namespace corvane {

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
            item["tools"] = provider->uses_tools(m.model);
            item["vision"] = provider->sees_images_known(m.model) == Ability::yes;
        }
        items.push_back(std::move(item));
    }
    co_return items;
}

http::asio::awaitable<http::Response> get_models(std::shared_ptr<NodeContext> node, http::Request& request) {
    // Only the presence of `own` counts. Without it the answer would go on with the models of the
    // account's other computers; this computer knows of none until it is signed in to an account.
    (void)read_query<ModelsQuery>(request.query);
    auto state = current_engine_state(node->handle);
    std::vector<ProviderModel> models = co_await list_all_models(state);
    nlohmann::json items = co_await model_items(state, models);
    co_return http::json_response(items);
}

http::asio::awaitable<http::Response> get_models_elsewhere(std::shared_ptr<NodeContext>, http::Request&) {
    // A device that is not signed in has no other computers whose models could be missing.
    co_return http::json_response(nlohmann::json::array());
}

}  // namespace corvane
