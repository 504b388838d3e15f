// Tool call routing: one tool call of an agent turn, sent by its name to a tool server
// ("mcp__<server>__<tool>") or the built-in tools ("builtin__<group>__<tool>"), answered with one
// text and an error flag. A name that was not offered in the turn is refused before anything runs.
// It never fails: every failure is a result with the flag set.
#pragma once
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json_fwd.hpp>

#include "core/providers/provider.hpp"
#include "core/team/agents.hpp"

namespace corvane {

struct AgentEntry;
struct McpHub;
struct BuiltinContext;
struct McpCallResult;
class BlockingPool;

struct ToolResult {
    std::string text;
    bool is_error = false;
    bool operator==(const ToolResult&) const = default;
};

// `offered` (the tools sent to the model in this turn), `agent` and `blocking` (the pool the file
// tools work on) must outlive the call (await it directly).
boost::asio::awaitable<ToolResult> route_tool_call(std::string name, nlohmann::json arguments,
                                                   const std::vector<ToolDef>& offered, std::shared_ptr<McpHub> hub,
                                                   std::shared_ptr<const BuiltinContext> context,
                                                   const AgentEntry& agent, BlockingPool& blocking);

// The text of a tool server's answer: text items as they are, other items as compact JSON, one line
// each; structured content when there is no item; white space at the end removed.
std::string mcp_result_text(const McpCallResult& result);

}  // namespace corvane
