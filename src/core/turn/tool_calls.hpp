// One tool call of an agent turn from start to end: it is announced to the person, approved by them
// where a rule asks for it (waiting at most the engine state's approval wait, three minutes), carried
// out by the loop's own tools or the tool router, shaped for the model, stored as a tool message of
// the chat and reported. No failure of one call ends the turn: it becomes the call's error result.
//
// Only what the turn offered the model runs: a call naming any other tool is answered "unknown tool:
// <name>" before any approval is asked, whatever family its name belongs to (desktop, office, ask...).
// In a VR Office chat the office's own refusal of a tool it does not allow comes first.
#pragma once
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>

#include "core/providers/provider.hpp"
#include "core/turn/agent_loop.hpp"
#include "core/turn/tool_output.hpp"

namespace corvane {

class ChatStore;
struct EngineState;

// The reply slot of one waiting approval: filled at most once with yes or no.
struct ApprovalSlot {
    explicit ApprovalSlot(const boost::asio::any_io_executor& executor) : answer(executor, 1) {}
    boost::asio::experimental::concurrent_channel<void(boost::system::error_code, bool)> answer;
};

// Takes the waiting approval out of the engine state and gives it the person's answer; false when
// no approval of that id waits (answered already, or its time ran out).
bool answer_approval(EngineState& engine, const std::string& approval_id, bool allow);

// Carries one call through every step and appends its tool-call part to `reply` and its result (and
// picture) parts to `results`. Never throws.
boost::asio::awaitable<void> run_tool_call(TurnContext& turn, const ToolCall& call, ModelMessage& reply,
                                           ModelMessage& results);

// The computer through which the person's last message to the chat came; nothing when it came
// straight (an empty value, no value, or a store that cannot be read).
std::optional<std::string> relayed_from(const ChatStore& store, const std::string& chat_id);
// Whether the person allowed the chat, relayed through that computer, to change files here.
bool file_permission_given(const ChatStore& store, const std::string& chat_id, const std::string& computer);
void record_file_permission(const ChatStore& store, const std::string& chat_id, const std::string& computer);

// Whether the chat is the local mirror in which an agent answers a chat shared with people.
bool is_mirror_chat(const ChatStore& store, const std::string& chat_id);

// The picture file prepared for a model, named after its last path component. Throws the reading
// or decoding error.
ImagePart picture_file_for_model(const std::string& path);

}  // namespace corvane
