// The phone tools an agent is offered while the phone line is ready: builtin__phone__call,
// builtin__phone__sms and builtin__phone__hangup, and what each does when the model calls it.
#pragma once
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json_fwd.hpp>

#include "core/config/records.hpp"
#include "core/providers/provider.hpp"

namespace corvane {

struct EngineState;
class BlockingPool;

// The three definitions, in the order call, sms, hangup.
std::vector<ToolDef> phone_tool_definitions();

// Whether the line is set up for the tools: enabled, a carrier key, a number and an answering agent.
bool phone_line_ready(const PhoneConfig& phone);

// Carries out one phone tool call for the agent `agent_slug` and gives the result text; a failure
// throws Error with the text the model reads. Agents outside a non-empty `outbound_agents` may only
// hang up.
boost::asio::awaitable<std::string> run_phone_tool(std::shared_ptr<EngineState> engine, BlockingPool& blocking,
                                                   std::string agent_slug,
                                                   std::string name, nlohmann::json input);

}  // namespace corvane
