// Team hand-off: an agent that directs others (`directs` of its agent.toml) is offered
// builtin__team__delegate and builtin__team__continue. A hand-off chat is an ordinary chat of the
// directed agent, marked in the chat store's key-value table by "delegate.depth.<chat id>" (its depth,
// the opening chat's plus one; a chat without the key has depth 0) and "delegate.parent.<chat id>"
// (the chat it was opened from). Chats nest at most kHandOffDepthLimit deep.
//
// These are the definitions and the checks, texts and bookkeeping of a hand-off; the turn that runs
// the directed agent belongs to the chat turn. Everything here is blocking file and store work.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "core/config/paths.hpp"
#include "core/providers/provider.hpp"
#include "core/team/agents.hpp"

namespace corvane {

class ChatStore;

inline constexpr int64_t kHandOffDepthLimit = 3;

// Nothing for an agent that directs nobody; else delegate (its description ending in the directed
// agents that load, "<slug> — <name> (<summary, or role when the summary is blank>)" joined by "; ")
// and continue. Reads each directed agent's agent.toml afresh; never fails.
std::vector<ToolDef> team_tool_definitions(const AppPaths& paths, const AgentEntry& agent);

// The chat's stored depth as a signed decimal number; 0 when missing, unreadable or the store fails.
int64_t hand_off_depth(const ChatStore& store, const std::string& chat_id);

// "Hand-off depth limit (3) reached; do this part yourself." once the depth is over 2.
std::optional<std::string> hand_off_depth_refusal(int64_t depth);

// A text argument: a JSON string in an object, trimmed of white space; empty when absent or another
// type.
std::string hand_off_arg(const nlohmann::json& input, const char* name);

// "[from <name>] <the task's first 50 characters>".
std::string hand_off_title(const AgentSpec& from, std::string_view task);

// The task as the directed agent reads it, with the background when `context` is not empty.
std::string hand_off_message(const AgentSpec& from, std::string_view task, std::string_view context);

// Delegate's checks before a chat is opened: "agent is required", "task is required", "you do not
// direct '<agent>'" (exact match with an entry of `directs`), or the directed agent as load_agent gives
// it (throwing its error).
AgentEntry hand_off_target(const AppPaths& paths, const AgentEntry& from, const std::string& agent,
                           const std::string& task);

// Marks a new hand-off chat; throws the store's error.
void mark_hand_off(const ChatStore& store, const std::string& chat_id, const std::string& parent_chat_id,
                   int64_t parent_depth);

// Continue's checks: "chat_id is required", "message is required", the store's error, "no such chat",
// or "that chat is not one of your hand-offs" unless the chat was opened from `current_chat_id` and
// its agent is still directed. Throws Error with that text; gives nothing when the call may go on.
void check_hand_off_continue(const ChatStore& store, const AgentEntry& from, const std::string& current_chat_id,
                             const std::string& chat_id, const std::string& message);

// "<name> answered (chat <id>):\n\n<reply>" and "Reply (chat <id>):\n\n<reply>".
std::string delegate_answer(const AgentSpec& directed, const std::string& chat_id, std::string_view reply);
std::string continue_answer(const std::string& chat_id, std::string_view reply);

}  // namespace corvane
