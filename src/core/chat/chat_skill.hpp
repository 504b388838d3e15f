// Turning a chat into a skill: the chat's transcript, the request that asks the chat's own model to
// distil it into a SKILL.md file, and the file made from the model's answer. Pure text work; the
// route sends the request and writes the file.
#pragma once
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/providers/provider.hpp"
#include "core/store/store_records.hpp"

namespace corvane {

// Every message as "[ROLE] <its first 4,000 characters>\n\n" (SYSTEM, USER, AGENT, TOOL), oldest
// first; of the whole only the last 60,000 characters.
std::string chat_transcript(const std::vector<ChatMessage>& messages);

// The request to the chat's model: the distilling instructions as its system prompt, one user
// message naming the skill, the owner's notes (when given, also empty) and the transcript; no
// tools; at most 4,096 tokens.
ChatRequest skill_request(const std::string& model, const std::string& name, const std::optional<std::string>& notes,
                          const std::string& transcript);

// The model's answer without its outer white space and code fences.
std::string clean_skill_answer(std::string_view answer);

// The file's text: the cleaned answer as it is when it begins with "---", else under a front
// matter naming the skill (`name`, a short name that needs no quotes) and describing it as
// distilled from a chat with the agent.
std::string skill_file_text(const std::string& cleaned, const std::string& name, const std::string& agent_name);

}  // namespace corvane
