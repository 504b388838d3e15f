// The memory and skills groups: a fact appended to the calling agent's own memory.md or, when the
// agent may, to the team's team-memory.md; and the text of a skill granted to the agent. Each call is
// blocking file work (run it on the blocking pool) that answers a short result text or throws Error
// with the text the model reads. The chat search tools of the memory group live elsewhere.
#pragma once
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

namespace corvane {

struct AgentEntry;
struct BuiltinContext;

// "remember" and "remember_team": the tools of the memory group carried out here.
bool is_memory_fact_tool(std::string_view tool);

// remember: the line "- <fact>" to the agent's memory, "saved to your memory".
// remember_team: "- [<name>] <fact>" to the team memory, "saved to team memory"; refused with
// "agent <slug> may not write team memory" for an agent without that right.
std::string run_memory_fact_tool(std::string_view tool, const nlohmann::json& args, const BuiltinContext& context,
                                 const AgentEntry& agent);

// builtin__skills__load: the granted skill named by `name`, or "no skill named '<name>' is available
// to this agent".
std::string run_skills_load(const nlohmann::json& args, const BuiltinContext& context, const AgentEntry& agent);

}  // namespace corvane
