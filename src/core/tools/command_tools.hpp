// The command tools: builtin__shell__run (sh -c in the agent's folder) and builtin__ssh__run (ssh
// in batch mode), both through run_tool_command, so both run in the command sandbox.
#pragma once
#include <string>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json_fwd.hpp>

#include "core/config/records.hpp"

namespace corvane {

struct BuiltinContext;
class BlockingPool;

boost::asio::awaitable<std::string> shell_run_tool(const nlohmann::json& args, const BuiltinContext& context,
                                                   const AgentSpec& agent, BlockingPool& blocking);
boost::asio::awaitable<std::string> ssh_run_tool(const nlohmann::json& args, const BuiltinContext& context,
                                                 BlockingPool& blocking);

}  // namespace corvane
