// The two forms of tool names, "builtin__<group>__<tool>" and "mcp__<server>__<tool>": built by plain
// joining (nothing escaped, nothing cut) and split back the same way. The tool part of either form
// may itself hold "__"; a server id or group word that holds "__" cannot be split back.
#pragma once
#include <optional>
#include <string>
#include <string_view>

namespace corvane {

std::string builtin_tool_name(std::string_view group, std::string_view tool);
std::string mcp_tool_name(std::string_view server, std::string_view tool);

// A tool name cut into its owner and the tool's own name.
struct ToolNameParts {
    std::string owner;  // the server id or the group word
    std::string tool;
    bool operator==(const ToolNameParts&) const = default;
};

// "mcp__<server>__<tool>", cut at the first "__" after the prefix. Nothing for a name that does
// not begin with "mcp__" or holds no "__" after it.
std::optional<ToolNameParts> split_mcp_tool_name(std::string_view name);

// What a name that begins with "builtin__" is: a group and a tool, or a bad name (no "__" after the
// group word).
enum class BuiltinNameForm { not_builtin, bad, ok };
BuiltinNameForm split_builtin_tool_name(std::string_view name, ToolNameParts& parts);

}  // namespace corvane
