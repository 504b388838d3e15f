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
// place_file_tool_paths, then run_placed_file_tool.
std::string run_file_tool(std::string_view tool, const nlohmann::json& args, const BuiltinContext& context,
                          const AgentSpec& agent);

// The paths of one call as resolve_agent_path placed them: `path`, or `from` and `to` for move_file.
struct PlacedToolPaths {
    std::string path;
    std::string from;
    std::string to;
};

// The call's paths placed by resolve_agent_path; throws its refusal.
PlacedToolPaths place_file_tool_paths(std::string_view tool, const nlohmann::json& args, const BuiltinContext& context,
                                      const AgentSpec& agent);

// The call carried out on the paths placed. Whatever it then opens is checked again where it really
// is (OpenedPlaces), so a link changed since the paths were placed leads it nowhere else.
std::string run_placed_file_tool(std::string_view tool, const nlohmann::json& args, const PlacedToolPaths& paths,
                                 const BuiltinContext& context, const AgentSpec& agent);

}  // namespace corvane
