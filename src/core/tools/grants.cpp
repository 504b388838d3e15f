#include "core/tools/grants.hpp"

#include <algorithm>

namespace corvane {

ToolGrants parse_tool_grants(const AgentSpec& agent) {
    ToolGrants grants;
    bool memory_off = false;
    for (const std::string& entry : agent.tools) {
        std::string_view e = entry;
        if (e == "*") {
            grants.all_tools = true;
        } else if (e.starts_with("mcp:")) {
            std::string_view rest = e.substr(4);
            size_t slash = rest.find('/');
            if (slash == std::string_view::npos)
                grants.mcp_servers.emplace_back(rest);
            else
                grants.mcp_tools.emplace_back(std::string(rest.substr(0, slash)), std::string(rest.substr(slash + 1)));
        } else if (e.starts_with("builtin:")) {
            grants.builtin_groups.emplace_back(e.substr(8));
        } else if (e == "-builtin:memory") {
            memory_off = true;
        }
    }
    auto& groups = grants.builtin_groups;
    if (memory_off) {
        groups.erase(std::remove(groups.begin(), groups.end(), "memory"), groups.end());
    } else if (!grants.all_tools && std::find(groups.begin(), groups.end(), "memory") == groups.end()) {
        groups.emplace_back("memory");
    }
    return grants;
}

}  // namespace corvane
