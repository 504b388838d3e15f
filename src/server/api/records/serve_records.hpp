// The bodies of the OpenAI-style endpoint: a chat request read from the caller's bytes and rewritten
// for the model runner, and the entries of its model list.
#pragma once
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace corvane {

struct ProviderModel;
struct ResolvedLocalModel;

// The caller's bytes as one JSON object: null counts as an empty object. Throws Error (400) with the
// JSON reader's message, or "the request body must be a JSON object" for another value.
nlohmann::json read_served_request(std::string_view body);

// The `model` member when it is a text, else the empty text.
std::string served_model_name(const nlohmann::json& request);

// The request as the runner gets it: `model` set to the resolved file, the variant's system text put
// first (joined with a system message that opens the chat, else as a new one), an empty system
// message first when the variant drops the built-in prompt and the chat has none, and the variant's
// temperature (widened from 32 bits; not finite: null) where the request has none or null. A
// `messages` member that is not an array is left as it is. `request` must be an object.
void adapt_served_request(nlohmann::json& request, const ResolvedLocalModel& model);

// One entry of the served model list: {"id": <model>, "object": "model", "owned_by": "this computer"}.
nlohmann::ordered_json served_model_item(const ProviderModel& model);

// The served model list: {"data": [<entry>...], "object": "list"}.
nlohmann::ordered_json served_model_list(const std::vector<ProviderModel>& models);

}  // namespace corvane
