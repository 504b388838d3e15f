// The computer's own text models for outside programs, as an OpenAI-style chat service under
// /api/serve/v1: the model list of the provider "local", and chat completions forwarded to the model
// runner after it was made to serve the asked model.
//
// The endpoint adds no chat logic: it resolves the model name (an installed file or a saved
// variant), applies the variant's system text and temperature, and passes the runner's answer back
// as it arrives (its status and content type, nothing else of its head). Nothing is forwarded and
// the runner is not touched when the body or the model name is refused. A caller that leaves ends
// the forwarded request.
#pragma once
#include <memory>

#include "server/api/http.hpp"

namespace corvane {

struct NodeContext;

http::asio::awaitable<http::Response> serve_models(std::shared_ptr<NodeContext> node, http::Request& request);
http::asio::awaitable<http::Response> serve_chat_completions(std::shared_ptr<NodeContext> node, http::Request& request);

}  // namespace corvane
