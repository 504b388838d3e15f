// Turns without a live reply: the entries that start an agent turn where nobody reads a streamed
// answer (the phone line, automations, shared chats, hand-offs, the VR office, the node's MCP
// endpoint) read the turn's events on their own task and keep what they need.
#pragma once
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "core/config/records.hpp"

namespace corvane {

struct EngineState;
class BlockingPool;
struct ApprovalEvent;
struct ToolResultEvent;

// Runs a turn of the chat's own agent on the text and gives its reply, trimmed, once the turn has
// ended. The first error event ends it with that event's message.
boost::asio::awaitable<std::string> run_phone_turn(std::shared_ptr<EngineState> engine,
                                                   std::shared_ptr<BlockingPool> blocking, std::string chat_id,
                                                   std::string text);

// An automation's instructions with its fill-ins: the text is read once from left to right, and
// each "{{name}}" naming a fill-in becomes its value, each "{{now}}" (unless a fill-in is called so)
// `now_text`; a value put in is never read again, and any other "{{...}}" stays as written.
std::string fill_prompt_template(std::string_view prompt, const std::map<std::string, std::string>& fill_ins,
                                 std::string_view now_text);

// Runs one automation: a new chat "[<id>] <local %Y-%m-%d %H:%M>" for the trigger's agent (and
// project, and its model when `model` is "provider/model"), its prompt filled (fill_prompt_template,
// "{{now}}" the local time in RFC 3339), the run record "run:<trigger>:<chat>" ("<UTC time>|running",
// then "<UTC time>|ok" or "<UTC time>|error: <last error of the turn>"). Gives the chat id. Throws
// when the chat cannot be made (nothing recorded) or the turn cannot start (recorded as
// "<time>|error: <text>" first).
boost::asio::awaitable<std::string> run_trigger(std::shared_ptr<EngineState> engine, std::shared_ptr<BlockingPool> blocking,
                                                TriggerConfig trigger,
                                                std::map<std::string, std::string> fill_ins);
// The two halves of run_trigger: the chat made for the run, its id (throws as run_trigger does when it
// cannot be made), and the run in that chat. "Run now" opens the chat before it answers, so that an
// automation that cannot start (its agent deleted, no model) says so instead of "started".
boost::asio::awaitable<std::string> open_trigger_chat(std::shared_ptr<EngineState> engine,
                                                  std::shared_ptr<BlockingPool> blocking, const TriggerConfig& trigger);
boost::asio::awaitable<std::string> run_trigger_in(std::shared_ptr<EngineState> engine,
                                                   std::shared_ptr<BlockingPool> blocking, TriggerConfig trigger,
                                                   std::string chat_id, std::map<std::string, std::string> fill_ins);

// What an agent's answer in a shared chat follows of its turn besides the text: each approval request
// and each tool result, as they come. Either may be empty.
struct SharedTurnWatch {
    std::function<void(const ApprovalEvent&)> approval;
    std::function<void(const ToolResultEvent&)> tool_result;
};

// Runs a turn of the mirror chat's agent on the text and gives the reply collected from its text
// events, untrimmed, once the turn has ended. The first error event ends it with that event's
// message (the rest of the turn is no longer read).
boost::asio::awaitable<std::string> run_shared_chat_turn(std::shared_ptr<EngineState> engine,
                                                         std::shared_ptr<BlockingPool> blocking, std::string chat_id,
                                                         std::string text, SharedTurnWatch watch);

}  // namespace corvane
