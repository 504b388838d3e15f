// The folders an agent's file and shell tools may use, and the placing of every path a tool is
// given inside them.
//
// The allowed folders are the shared folders of the settings, narrowed by the agent's own choice
// (`folders` of agent.toml: absent means all shared folders, a list means those of them, an empty
// list none), less every folder that meets the data folder (core/config/shared_folders.hpp); no
// path inside the data folder is ever placed. Containment is decided on real paths (links followed,
// a dangling link judged by its target, whole components), never on the text of a path. Both calls
// read the file system and change nothing; they are blocking work.
#pragma once
#include <string>
#include <string_view>
#include <vector>

#include "core/config/records.hpp"

namespace corvane {

struct BuiltinContext;

// The allowed folders, in order; the first is the agent's default folder. Never fails.
std::vector<std::string> agent_folders(const BuiltinContext& context, const AgentSpec& agent);

// The path a tool acts on: "~" expanded, a relative path joined to the first allowed folder. Throws
// Error with the text the model reads when the agent has no folders, the path lies inside the data
// folder (kPathInDataFolder, whatever the folders say) or outside the allowed folders.
std::string resolve_agent_path(const BuiltinContext& context, const AgentSpec& agent, std::string_view path);

}  // namespace corvane
