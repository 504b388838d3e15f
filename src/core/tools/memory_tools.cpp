/*
 * Turns a tool call's JSON arguments into a memory or skill operation and returns the text for the
 * model. Failures aren't caught here; they pass to the caller.
 */
#include "core/tools/memory_tools.hpp"

#include <nlohmann/json.hpp>

#include "core/team/memory.hpp"
#include "core/team/skills.hpp"
#include "core/tools/tool_args.hpp"
#include "core/tools/tool_state.hpp"

namespace corvane {

bool is_memory_fact_tool(std::string_view tool) { return tool == "remember" || tool == "remember_team"; }

std::string run_memory_fact_tool(std::string_view tool, const nlohmann::json& args, const BuiltinContext& context,
                                 const AgentEntry& agent) {
    const std::string fact = arg_text(args, "fact");
    if (tool == "remember") {
        append_agent_memory(agent, "- " + fact);
        return "saved to your memory";
    }
    // Reached for any name but "remember", so callers check is_memory_fact_tool first. The fact
    // goes bare, as the team's line gets its "- [<name>]" there.
    append_team_memory(*context.app_paths, agent, fact);
    return "saved to team memory";
}

std::string run_skills_load(const nlohmann::json& args, const BuiltinContext& context, const AgentEntry& agent) {
    return load_skill_tool(*context.app_paths, agent, arg_text(args, "name"));
}

}  // namespace corvane
