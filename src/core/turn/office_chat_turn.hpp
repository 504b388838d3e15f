// The office's turn: the answer to one ask from the VR office, a turn in the agent's own "VR Office"
// chat (marked "office_chat:<slug>" → chat id and "office_sid:<chat id>" → slug), turned into one
// line to speak and the office actions (core/office/office_turn.hpp). The office lines are handed
// it from above (OfficeTurnRun).
#pragma once
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json_fwd.hpp>

#include "core/office/office_turn.hpp"

namespace corvane {

struct EngineState;
class BlockingPool;

// Answers the ask with a turn of the agent (slug) in its VR Office chat, opened on the first ask
// (and again when the chat was deleted). Throws the store's, the chat's or the turn's start error;
// a turn with nothing to say and an error event throws that event's message.
boost::asio::awaitable<OfficeTurn> office_chat_turn(std::shared_ptr<EngineState> engine,
                                                    std::shared_ptr<BlockingPool> blocking, std::string agent,
                                                    nlohmann::json ask);

}  // namespace corvane
