// An agent's tool grants: the entries of `tools` in agent.toml read into which tools it may use.
//
// Entries are compared byte for byte, case-sensitive, untrimmed: "*" (every tool), "mcp:<server>",
// "mcp:<server>/<tool>" (cut at the first "/"), "builtin:<group>" and "-builtin:memory" (memory off).
// Anything else ("skill:..." included) is not read here. Memory is granted unless switched off or
// every tool is granted. Repeated entries stay repeated.
#pragma once
#include <string>
#include <utility>
#include <vector>

#include "core/config/records.hpp"

namespace corvane {

struct ToolGrants {
    bool all_tools = false;
    std::vector<std::string> mcp_servers;                        // whole servers, in entry order
    std::vector<std::pair<std::string, std::string>> mcp_tools;  // (server, tool), in entry order
    std::vector<std::string> builtin_groups;                     // memory rule applied
    bool operator==(const ToolGrants&) const = default;
};

ToolGrants parse_tool_grants(const AgentSpec& agent);

}  // namespace corvane
