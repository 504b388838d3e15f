/*
 * Fills the phone line's set of turn functions, pairing one small adapter defined here with two
 * functions used as they are.
 */
#include "core/turn/phone_turns.hpp"

#include <optional>

#include "core/common/blocking.hpp"
#include "core/turn/automation_fires.hpp"
#include "core/turn/entries.hpp"
#include "core/turn/model_choice.hpp"

namespace corvane {

namespace asio = boost::asio;

namespace {

asio::awaitable<std::string> open_agent_chat(std::shared_ptr<EngineState> engine, std::shared_ptr<BlockingPool> blocking,
                                             std::string agent, std::string title) {
    // Neither a project nor a model is named for the new chat; the caller gets just its id.
    Session chat = co_await open_new_chat(engine, *blocking, std::move(agent), std::nullopt, std::move(title), std::nullopt);
    co_return chat.id;
}

}  // namespace

PhoneTurns phone_turns() { return PhoneTurns{open_agent_chat, run_phone_turn, rendezvous_hook_fire}; }

}  // namespace corvane
