// The model list of the page's menus: GET /api/models (this computer's models, each marked with
// whether it calls tools and sees pictures) and GET /api/models/elsewhere (which of the account's
// other computers are missing from the menus, and why).
#pragma once
#include <memory>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "server/api/http.hpp"

namespace corvane {

struct NodeContext;
struct ProviderModel;
struct EngineState;

// The answer items for this computer's models, in the order given: the model's members, then
// `tools` and `vision` from its provider when the provider is still registered. Members in byte
// order of their names.
boost::asio::awaitable<nlohmann::json> model_items(std::shared_ptr<EngineState> state,
                                                   const std::vector<ProviderModel>& models);

http::Answer get_models(std::shared_ptr<NodeContext> node, std::shared_ptr<EngineState> engine, http::Request& request);
http::Answer get_models_elsewhere(std::shared_ptr<NodeContext> node, std::shared_ptr<EngineState> engine,
                                  http::Request& request);

}  // namespace corvane
