// The tool catalogue of a turn: which tools the model is offered, from the agent's grants. The
// skills load tool first (when the agent has a skill), then the tools of its MCP servers (visited
// one after another), then the built-in groups; and one note per server that failed.
//
// Repeated grants are offered once. Each server gets the hub's answer limit (60 s) to connect and
// list its tools; past it the note says so and the server's connection ends. No failure of a server
// fails the build.
#pragma once
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/providers/provider.hpp"
#include "core/team/agents.hpp"

namespace corvane {

struct McpHub;
struct BuiltinContext;
class BlockingPool;

struct ToolCatalogue {
    std::vector<ToolDef> tools;
    std::vector<std::string> notes;
};

// `agent` and `blocking` (where the skills are listed) must outlive the call (await it directly).
// `has_skills` is whether the agent has skills, when the caller listed them already (the listing
// then takes no trip to the blocking pool).
boost::asio::awaitable<ToolCatalogue> build_tool_catalogue(std::shared_ptr<McpHub> hub,
                                                           std::shared_ptr<const BuiltinContext> context,
                                                           const AgentEntry& agent, BlockingPool& blocking,
                                                           std::optional<bool> has_skills = std::nullopt);

}  // namespace corvane
