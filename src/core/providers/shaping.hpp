// Rewriting a chat request for a local model whose built-in chat format takes only a narrow
// conversation (one leading system message, alternating user and assistant turns, no tool turns),
// or that cannot use tools. The meaning stays as plain text: tool activity becomes bracketed
// sentences, roles fold into the user/assistant alternation, all leading system text moves into the
// request's system prompt. Pure.
#pragma once
#include <vector>

#include "core/providers/provider.hpp"

namespace corvane {

inline constexpr const char* kNoToolsSystemNote =
    "This model cannot use tools here. If a task needs one, say so in one sentence and do not claim to have done it.";

// Tool calls and results as text, roles folded, adjacent texts joined, and a user turn
// "(Earlier in this conversation:)" before a conversation that opens with an assistant turn.
std::vector<ModelMessage> tool_turns_as_text(const std::vector<ModelMessage>& messages);

// tool_turns_as_text, then the leading system messages' texts joined into `system`.
void adapt_chat_for_template(ChatRequest& request);

// adapt_chat_for_template, then no tools, and the note added to the system prompt when there were.
void no_tools_system_note(ChatRequest& request);

}  // namespace corvane
