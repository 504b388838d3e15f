// The computer's own text models for outside programs, as an OpenAI-style chat service under
// /api/serve/v1: the model list of the provider "local", and chat completions forwarded to the model
// runner after it was made to serve the asked model.
//
// The endpoint adds no chat logic: it resolves the model name (an installed file or a saved
// variant), applies the variant's system text and temperature, and passes the runner's answer back
// as it arrives (its status and content type, nothing else of its head). Nothing is forwarded and
// the runner is not touched when the body or the model name is refused. A caller that leaves ends
// the forwarded request.
//
// Its failures answer as OpenAI's clients read them, {"error": {"message", "type", "param", "code"}}:
// 401 "invalid_api_key" when the access guard refuses the key, 404 "model_not_found" for a model
// this computer never had, "invalid_request_error" for the other refusals. The rest of the node's
// API keeps {"error": <text>}.
#pragma once
#include <memory>

#include "server/api/http.hpp"
#include "server/api/router.hpp"

namespace corvane {

struct NodeContext;
struct EngineState;

http::Answer serve_models(std::shared_ptr<NodeContext> node, std::shared_ptr<EngineState> engine,
                          http::Request& request);
http::Answer serve_chat_completions(std::shared_ptr<NodeContext> node, std::shared_ptr<EngineState> engine,
                                    http::Request& request);

// Turns the node's error answers {"error": <text>} of paths under /api/serve/ into the endpoint's
// form, the access guard's refusal included: it goes outside the guard. Other answers pass as
// they are.
http::Layer serve_error_layer();

}  // namespace corvane
