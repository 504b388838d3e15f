// Question cards and interview mode: the two ask tools, the per-chat interview flag
// ("interview.<chat id>" holding exactly "1" means on) and what a call of either tool does; also
// the one-time phone brief of a chat ("phone.brief.<chat id>"). All calls are short chat-store work:
// run them on the blocking pool.
#pragma once
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "core/providers/provider.hpp"
#include "core/turn/tool_output.hpp"

namespace corvane {

class ChatStore;

// "builtin__ask__choices" and "builtin__ask__done", in this order.
std::vector<ToolDef> ask_tool_definitions();

// True only when the chat's flag holds exactly "1"; a store failure counts as off.
bool interview_mode_on(const ChatStore& store, const std::string& chat_id);
// Writes "1" or "0"; throws the store's error.
void set_interview_mode(const ChatStore& store, const std::string& chat_id, bool on);

// builtin__ask__choices checks the card; builtin__ask__done turns interview mode off; any other name
// is "unknown tool: <name>". Never throws.
ToolOutput ask_choices_call(const ChatStore& store, const std::string& chat_id, const std::string& name,
                            const nlohmann::json& input);

}  // namespace corvane
