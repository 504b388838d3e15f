/*
 * Joins and splits tool names around a fixed prefix and the separator "__". The builders check
 * nothing, and the splitters look only for the prefix and the first separator after it, so empty
 * parts pass through as they are.
 */
#include "core/tools/names.hpp"

namespace corvane {

namespace {
constexpr std::string_view kBuiltinPrefix = "builtin__";
constexpr std::string_view kMcpPrefix = "mcp__";
}  // namespace

std::string builtin_tool_name(std::string_view group, std::string_view tool) {
    std::string out;
    // The 2 is the length of the "__" between group and tool.
    out.reserve(kBuiltinPrefix.size() + group.size() + 2 + tool.size());
    out.append(kBuiltinPrefix).append(group).append("__").append(tool);
    return out;
}

std::string mcp_tool_name(std::string_view server, std::string_view tool) {
    std::string out;
    out.reserve(kMcpPrefix.size() + server.size() + 2 + tool.size());
    out.append(kMcpPrefix).append(server).append("__").append(tool);
    return out;
}

std::optional<ToolNameParts> split_mcp_tool_name(std::string_view name) {
    if (!name.starts_with(kMcpPrefix)) return std::nullopt;
    std::string_view rest = name.substr(kMcpPrefix.size());
    // The first separator ends the server id: "mcp__files__read__all" gives "files" and
    // "read__all".
    size_t cut = rest.find("__");
    if (cut == std::string_view::npos) return std::nullopt;
    return ToolNameParts{std::string(rest.substr(0, cut)), std::string(rest.substr(cut + 2))};
}

BuiltinNameForm split_builtin_tool_name(std::string_view name, ToolNameParts& parts) {
    if (!name.starts_with(kBuiltinPrefix)) return BuiltinNameForm::not_builtin;
    std::string_view rest = name.substr(kBuiltinPrefix.size());
    size_t cut = rest.find("__");
    // "builtin__time" ends here, as nothing separates a group from a tool. `parts` is written only
    // when the result is ok.
    if (cut == std::string_view::npos) return BuiltinNameForm::bad;
    parts.owner = std::string(rest.substr(0, cut));
    parts.tool = std::string(rest.substr(cut + 2));
    return BuiltinNameForm::ok;
}

}  // namespace corvane
