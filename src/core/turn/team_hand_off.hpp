// Carrying out the team hand-off tools in a running turn: builtin__team__delegate opens a hand-off
// chat with an agent the turn's agent directs and runs that agent's turn on the task there;
// builtin__team__continue runs the directed agent again in a hand-off chat opened from the same
// chat. Both wait, with no limit of their own, until the directed turn has ended, and give its
// collected reply. Every failure is an error result with its text; nothing is thrown. What a hand-off
// chat is and the checks and texts of both tools are in core/team/hand_off.hpp.
#pragma once
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json_fwd.hpp>

#include "core/team/agents.hpp"
#include "core/turn/tool_output.hpp"

namespace corvane {

struct EngineState;
class BlockingPool;

// `agent` is the turn's answering agent, `chat_id` the chat its turn runs in, `name` the called tool
// (any name beginning "builtin__team__") and `input` its arguments.
boost::asio::awaitable<ToolOutput> team_hand_off(std::shared_ptr<EngineState> engine,
                                                 std::shared_ptr<BlockingPool> blocking, AgentEntry agent,
                                                 std::string chat_id, std::string name, nlohmann::json input);

}  // namespace corvane
