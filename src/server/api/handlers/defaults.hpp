// The default models: GET /api/defaults (the stored lists and what this computer uses now), POST
// /api/defaults (the common list, or one computer's own list) and POST /api/config/default-model
// (the older single default of config.toml, which seeds defaults.json where there is none).
//
// Nothing is written when a choice is refused; a choice is a model reference, optionally pinned to a
// computer of the account ("@<node id>/<provider>/<model>"), or an empty slot.
#pragma once
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "server/api/http.hpp"

namespace corvane {

struct NodeContext;
struct EngineState;
struct DefaultModel;
struct DefaultsSet;

// Nothing when the choice may be stored; else the refusal text ("<choice> is not a model this app
// knows"). An empty text is an empty slot; white space anywhere refuses.
std::optional<std::string> default_choice_refusal(std::string_view choice, std::string_view node_id);

http::Answer get_defaults(std::shared_ptr<NodeContext> node, std::shared_ptr<EngineState> engine,
                          http::Request& request);
http::Answer set_defaults(std::shared_ptr<NodeContext> node, std::shared_ptr<EngineState> engine, DefaultsSet body,
                          http::Request& request);
http::Answer set_default_model(std::shared_ptr<NodeContext> node, std::shared_ptr<EngineState> engine,
                               DefaultModel body, http::Request& request);

}  // namespace corvane
