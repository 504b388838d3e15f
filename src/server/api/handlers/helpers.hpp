// Small pieces that handlers of several areas share and that give the API its wording: whether a
// name may be given to an agent and how a key test is told to the person.
#pragma once
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "server/api/http.hpp"

namespace corvane {

struct EngineState;
struct ProviderModel;

// A name compared with other agents' names: trimmed (Unicode white space) and lower-cased (full
// Unicode mapping).
std::string normalized_agent_name(std::string_view name);

// Nothing when the name may be used; else the answer to send: 400 "Give the agent a name." or 409
// naming the agent that already has it (with its slug). `own_slug` is the agent being renamed.
// Lists the account's agents: blocking work.
std::optional<http::Response> check_agent_name(const EngineState& state, std::string_view name,
                                               const std::optional<std::string>& own_slug);

// What the person sees of a key test: always status 200; `ok` tells whether it passed.
http::Response friendly_provider_error(const std::vector<ProviderModel>& models);
http::Response friendly_provider_error(std::string_view error_text);

}  // namespace corvane
