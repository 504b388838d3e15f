// The "files" group of built-in tools: read, write, append to, edit, delete (to the Trash), list,
// search and move files inside the folders the agent may use. Every path goes through
// resolve_agent_path first; a refusal there is the tool's error and nothing else happens. Word,
// OpenDocument and PDF files go through the documents module.
//
// One call is one piece of blocking work: run_builtin_tool hands it to the blocking pool.
#pragma once
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "core/config/records.hpp"

namespace corvane {

struct BuiltinContext;

// Tool words of the group, in the order of its definitions.
bool is_file_tool(std::string_view tool);

// Carries out one call of a file tool: the result text, or Error with the text the model reads.
std::string run_file_tool(std::string_view tool, const nlohmann::json& args, const BuiltinContext& context,
                          const AgentSpec& agent);

}  // namespace corvane
