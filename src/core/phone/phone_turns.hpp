// What the phone line runs of the turn: opening an agent's chat, a turn in it, and a drained
// automation call. The turn lies above the phone, so these are handed in from above
// (core/turn/phone_turns.hpp makes the node's).
#pragma once
#include <functional>
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "core/config/records.hpp"

namespace corvane {

struct EngineState;
class BlockingPool;

struct PhoneTurns {
    // Opens a new chat of the agent with the title (the model chosen as for any new chat); gives the
    // chat's id. Throws the error of opening it.
    std::function<boost::asio::awaitable<std::string>(std::shared_ptr<EngineState> engine,
                                                      std::shared_ptr<BlockingPool> blocking, std::string agent,
                                                      std::string title)>
        open_chat;
    // Runs a turn of the chat's own agent on the text and gives its reply, trimmed.
    std::function<boost::asio::awaitable<std::string>(std::shared_ptr<EngineState> engine,
                                                      std::shared_ptr<BlockingPool> blocking, std::string chat_id,
                                                      std::string text)>
        run_turn;
    // Runs one automation call that a relay's hook box kept (`body`: the call's body); never throws.
    std::function<boost::asio::awaitable<void>(std::shared_ptr<EngineState> engine,
                                               std::shared_ptr<BlockingPool> blocking, TriggerConfig trigger,
                                               std::string body)>
        fire_webhook;
};

}  // namespace corvane
