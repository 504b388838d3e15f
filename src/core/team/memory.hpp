// An agent's instructions and memories as plain files: prompt.md and memory.md in its folder, and
// the account's shared team-memory.md beside the agents folder. Appends use the file system's
// append mode and refuse a symbolic link at a memory file's name (an agent can make one) rather than
// write through it; nothing here ever rewrites a memory file.
#pragma once
#include <optional>
#include <string>
#include <string_view>

#include "core/team/agents.hpp"
#include "core/config/paths.hpp"

namespace corvane {

// prompt.md of the agent; empty when it is missing or unreadable.
std::string read_agent_prompt(const AgentEntry& agent);

// memory.md of the agent; empty when it is missing or unreadable.
std::string read_agent_memory(const AgentEntry& agent);

// Appends one line to memory.md (created when missing): the text without its trailing white space,
// then "\n". Throws Error with the file system's text.
void append_agent_memory(const AgentEntry& agent, std::string_view text);

// team-memory.md of the account; nothing when it is missing or unreadable.
std::optional<std::string> read_team_memory(const AppPaths& paths);

// Appends "- [<agent name>] <fact>\n" to team-memory.md (created when missing). Refuses an agent
// without can_write_team_memory with "agent <slug> may not write team memory", leaving the file alone.
void append_team_memory(const AppPaths& paths, const AgentEntry& agent, std::string_view fact);

// Appends the person's own fact as "- <YYYY-MM-DD, UTC> <fact>\n" to team-memory.md (created when
// missing), the fact trimmed at both ends; a line break goes first when the file does not end with
// one. Nothing already in the file is read back or rewritten, so a file that cannot be read, or a
// line an agent adds meanwhile, is never lost. Throws Error("empty") for a blank fact, or the file
// system's text.
void add_team_memory_fact(const AppPaths& paths, std::string_view fact);

// The first block of the agent's system prompt: prompt.md, then "# Your memory (persists across
// chats)" with memory.md, then "# Team memory (shared)" with `team_memory` when the agent may read
// it. Empty parts leave no heading.
std::string agent_memory_prompt(const AgentEntry& agent, const std::optional<std::string>& team_memory);

}  // namespace corvane
