// One tool call of an agent turn from start to end: it is announced to the person, approved by them
// where a rule asks for it (waiting at most the engine state's approval wait, three minutes), carried
// out by the loop's own tools or the tool router, shaped for the model, stored as a tool message of
// the chat and reported. No failure of one call ends the turn: it becomes the call's error result.
//
// Only what the turn offered the model runs: a call naming any other tool is answered "unknown tool:
// <name>" before any approval is asked, whatever family its name belongs to (desktop, office, ask...).
// In a VR Office chat the office's own refusal of a tool it does not allow comes first.
#pragma once
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>

#include "core/providers/provider.hpp"
#include "core/turn/agent_loop.hpp"
#include "core/turn/chat_event.hpp"
#include "core/turn/tool_output.hpp"

namespace corvane {

class ChatStore;
class OpenedPlaces;
struct EngineState;

// One waiting approval: the chat whose turn waits, the event that asked the person (shown again to
// any window that opens the chat while it waits), and the reply slot, filled at most once with yes
// or no. An entry is in the engine state's table from the moment its event is sent until it is
// answered or its turn stops waiting (no answer in time, the turn cancelled or torn down).
struct ApprovalSlot {
    ApprovalSlot(const boost::asio::any_io_executor& executor, std::string chat, ApprovalEvent asked)
        : chat_id(std::move(chat)), event(std::move(asked)), answer(executor, 1) {}
    const std::string chat_id;
    const ApprovalEvent event;
    const std::chrono::steady_clock::time_point since = std::chrono::steady_clock::now();
    boost::asio::experimental::concurrent_channel<void(boost::system::error_code, bool)> answer;
};

// Takes the waiting approval out of the engine state and gives it the person's answer; false when
// no approval of that id waits (answered already, or its time ran out).
bool answer_approval(EngineState& engine, const std::string& approval_id, bool allow);

// The approvals that wait in the chat, oldest first, whoever started its turn.
std::vector<ApprovalEvent> waiting_approvals(EngineState& engine, std::string_view chat_id);

// One approval that waits on this computer, with the chat whose turn waits for it.
struct ChatApproval {
    std::string chat_id;
    ApprovalEvent event;
};

// Every approval that waits on this computer, in any chat, oldest first.
std::vector<ChatApproval> all_waiting_approvals(EngineState& engine);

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

// The picture file at `path` prepared for a model, named after its last path component. The file is
// opened once and the file opened is what is checked and read: it must lie where `places` allow and
// be a plain file of at most 30 MiB. Throws the refusal (OpenedPlaces::check's text), or the
// reading or decoding error.
ImagePart picture_file_for_model(const OpenedPlaces& places, const std::string& path);

}  // namespace corvane
