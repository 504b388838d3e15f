#include "core/team/memory.hpp"

#include <fmt/format.h>

#include "core/common/error.hpp"
#include "core/common/files.hpp"
#include "core/common/text.hpp"

namespace corvane {

namespace {

// The file as UTF-8 text; nothing when it cannot be read or is not UTF-8.
std::optional<std::string> read_or_nothing(const fs::path& path) {
    try {
        std::string text = read_file(path);
        if (!utf8_valid(text)) return std::nullopt;
        return text;
    } catch (const Error&) {
        return std::nullopt;
    }
}

// The text without white space at its end; white space at its start stays.
std::string_view trim_end(std::string_view text) {
    std::string_view trimmed = trim_whitespace(text);
    if (trimmed.empty()) return {};
    return text.substr(0, static_cast<size_t>(trimmed.data() - text.data()) + trimmed.size());
}

bool is_blank(std::string_view text) {
    return trim_whitespace(text).empty();
}

}  // namespace

std::string read_agent_prompt(const AgentEntry& agent) {
    return read_or_nothing(agent.dir / "prompt.md").value_or(std::string());
}

std::string read_agent_memory(const AgentEntry& agent) {
    return read_or_nothing(agent.dir / "memory.md").value_or(std::string());
}

void append_agent_memory(const AgentEntry& agent, std::string_view text) {
    std::string line(trim_end(text));
    line += '\n';
    append_file(agent.dir / "memory.md", line);
}

std::optional<std::string> read_team_memory(const AppPaths& paths) {
    return read_or_nothing(paths.account_dir / "team-memory.md");
}

void append_team_memory(const AppPaths& paths, const AgentEntry& agent, std::string_view fact) {
    if (!agent.spec.can_write_team_memory)
        throw Error(fmt::format("agent {} may not write team memory", agent.slug));
    append_file(paths.account_dir / "team-memory.md", fmt::format("- [{}] {}\n", agent.spec.name, trim_end(fact)));
}

std::string agent_memory_prompt(const AgentEntry& agent, const std::optional<std::string>& team_memory) {
    std::string out = read_agent_prompt(agent);
    const std::string memory = read_agent_memory(agent);
    if (!is_blank(memory)) {
        out += "\n\n# Your memory (persists across chats)\n";
        out += memory;
    }
    if (team_memory && agent.spec.can_read_team_memory && !is_blank(*team_memory)) {
        out += "\n\n# Team memory (shared)\n";
        out += *team_memory;
    }
    return out;
}

}  // namespace corvane
