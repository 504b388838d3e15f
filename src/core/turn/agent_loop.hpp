// The agent loop: the task that carries one turn to its end. It reads each streamed model reply,
// passes its text and errors on to the turn's reader and into the chat's live text, stores the
// agent's answers and the failures it reports (messages of kind "error"), has the tool calls carried
// out (with the person's approval where one is needed), and asks the model again, for at most 30
// rounds that carry out tools. It ends with a done event in every orderly case. The turn runs to its
// end whether or not anybody reads its events: a reader that has gone misses them, and the chat's
// live text and stored messages still show everything. Only the person's Stop (core/turn/turn_stop.hpp)
// ends it early. While a round's text comes, what came so far is kept in the chat store (see
// keep_cut_answers), so that a node stopped without warning still shows it.
#pragma once
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/providers/provider.hpp"
#include "core/team/agents.hpp"
#include "core/turn/live.hpp"
#include "core/turn/tool_output.hpp"
#include "core/turn/turn_events.hpp"

namespace corvane {

class ChatStore;
struct EngineState;
class BlockingPool;
struct ToolState;
struct TurnContext;
class TurnStop;

inline constexpr unsigned kToolRoundLimit = 30;
// The reply length asked of the model in every request of a turn.
inline constexpr uint32_t kTurnTokens = 8192;
// The most of one reply's text taken in: far past what kTurnTokens asks, so only a service whose
// answer does not end reaches it, and the round ends there with an error.
inline constexpr size_t kReplyTextLimit = size_t{16} << 20;
// "the model's answer is over 16 MiB"
std::string reply_too_long_text();

// The key-value entries of the chat store that keep the text of a round being written:
// "turn.cut.<chat id>.<turn id>", holding {"chat", "model", "text", "data" (a guest agent's)}. The
// loop writes it at the round's first piece of text and again after each piece that comes
// kCutKeepEvery or more after the last write, and removes it in the transaction that stores the
// round's text. The entries are this computer's own: peer sync sends no key-value entry.
inline constexpr const char* kCutAnswerPrefix = "turn.cut.";
inline constexpr std::chrono::seconds kCutKeepEvery{2};
// The failure under an answer that a stop without warning cut short.
inline constexpr const char* kCutOffText = "The answer was cut off here: Corvane stopped while it was being written.";

// When an account's state starts (the node's start, an account switch, a restore), before any turn
// of it runs: every entry left by a turn that did not end becomes,
// in its chat, the text kept (when there is any) and a failure of kCutOffText under it, and the
// entry is removed, in one transaction per chat. The entries of a chat that is gone are removed.
// Failures are logged. Blocking.
void keep_cut_answers(const ChatStore& store);

// Carries out a call that the loop does not carry out itself (the tool router).
using ToolRouter = std::function<boost::asio::awaitable<ToolOutput>(const TurnContext&, const ToolCall&)>;

// Everything a running turn owns; made by the turn preparation, owned by the loop.
struct TurnContext {
    AgentEntry agent;            // the answering agent
    std::string chat_id;
    std::string model_ref;       // "<provider>/<model>" of the model that answered the first request
    std::vector<ModelMessage> messages;
    std::string model;
    std::string system;
    std::vector<ToolDef> tools;  // offered in every request of the turn
    std::shared_ptr<EngineState> engine;
    std::shared_ptr<BlockingPool> blocking;  // file, database and process-wait work
    std::shared_ptr<const ToolState> tool_state;
    ProviderPtr provider;
    uint64_t tool_result_budget = 204800;
    bool guest = false;
    bool sees_images = false;
    bool office = false;
    bool desktop_granted = false;  // the grants give all tools or the desktop family
    ToolRouter route;
    EventSender events;
    // The chat's live text, held since the turn began; the loop starts one when none is given.
    std::optional<LiveGuard> live;
    // The person's Stop of this turn; none: the turn cannot be stopped.
    std::shared_ptr<TurnStop> stop;
};

// The loop's task body. `stream` is the reply to the first request, already opened; none when the
// turn was stopped before the model answered (the loop then only ends the turn).
boost::asio::awaitable<void> run_agent_loop(TurnContext turn, ChatStreamPtr stream);

}  // namespace corvane
