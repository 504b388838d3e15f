#include "core/team/memory.hpp"

#include <fstream>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "core/common/error.hpp"
#include "core/common/files.hpp"
#include "core/common/text.hpp"
#include "core/common/times.hpp"

namespace corvane {

namespace {

// The file as UTF-8 text; nothing when it is missing, cannot be read or is not UTF-8 (the last two
// logged, since the agent then works without it).
std::optional<std::string> read_or_nothing(KeptFiles* kept, const fs::path& path) {
    std::optional<std::string> text;
    try {
        text = read_agent_file(kept, path);
    } catch (const Error& e) {
        spdlog::warn("cannot read {}: {}", path.string(), e.what());
        return std::nullopt;
    }
    if (text && !utf8_valid(*text)) {
        spdlog::warn("{} is not UTF-8 text; it is read as empty", path.string());
        return std::nullopt;
    }
    return text;
}

// Whether the file is missing, empty, unreadable or ends with "\n": only a readable last byte that
// is something else asks for a line break first.
bool ends_with_line_break_or_empty(const fs::path& file) {
    std::ifstream in(file, std::ios::binary | std::ios::ate);
    if (!in) return true;
    const auto size = in.tellg();
    if (size <= 0) return true;
    in.seekg(-1, std::ios::end);
    char last = '\n';
    in.get(last);
    return !in || last == '\n';
}

bool is_blank(std::string_view text) {
    return trim_whitespace(text).empty();
}

}  // namespace

std::string read_agent_prompt(const AgentEntry& agent) {
    return read_or_nothing(agent.kept_files.get(), agent.dir / "prompt.md").value_or(std::string());
}

std::string read_agent_memory(const AgentEntry& agent) {
    return read_or_nothing(agent.kept_files.get(), agent.dir / "memory.md").value_or(std::string());
}

void append_agent_memory(const AgentEntry& agent, std::string_view text) {
    std::string line(trim_end_whitespace(text));
    line += '\n';
    append_file_no_follow(agent.dir / "memory.md", line);
}

std::optional<std::string> read_team_memory(const AppPaths& paths) {
    return read_or_nothing(paths.kept_files.get(), paths.account_dir / "team-memory.md");
}

void append_team_memory(const AppPaths& paths, const AgentEntry& agent, std::string_view fact) {
    if (!agent.spec.can_write_team_memory)
        throw Error(fmt::format("agent {} may not write team memory", agent.slug));
    append_file_no_follow(paths.account_dir / "team-memory.md", fmt::format("- [{}] {}\n", agent.spec.name, trim_end_whitespace(fact)));
}

void add_team_memory_fact(const AppPaths& paths, std::string_view fact) {
    const std::string_view trimmed = trim_whitespace(fact);
    if (trimmed.empty()) throw Error("empty");
    const fs::path file = paths.account_dir / "team-memory.md";
    std::string line = fmt::format("- {} {}\n", rfc3339(now()).substr(0, 10), trimmed);
    if (!ends_with_line_break_or_empty(file)) line.insert(line.begin(), '\n');
    append_file_no_follow(file, line);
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
