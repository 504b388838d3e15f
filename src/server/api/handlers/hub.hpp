// The model hub as the local-models page asks it: GET /api/local/search (GGUF models matching a
// text, ranked for this person, each with its card) and GET /api/local/cards (the cards of the
// catalogue's repositories, from the card cache or the hub).
#pragma once
#include <memory>

#include "server/api/http.hpp"

namespace corvane {

struct NodeContext;
struct EngineState;

http::Answer search_hub_models(std::shared_ptr<NodeContext> node, std::shared_ptr<EngineState> engine,
                               http::Request& request);
http::Answer get_model_cards(std::shared_ptr<NodeContext> node, std::shared_ptr<EngineState> engine,
                             http::Request& request);

}  // namespace corvane
