/*
 * Runs one VR Office request as a turn on the agent's lasting office chat and returns what to say
 * and what to do. The chat is found through the key-value store or opened and recorded there. The
 * turn's events are read to the end before the actions queued for that chat are collected, and
 * actions written into the reply itself follow them.
 */
#include "core/turn/office_chat_turn.hpp"

#include <nlohmann/json.hpp>

#include "core/common/blocking.hpp"
#include "core/common/error.hpp"
#include "core/state/state.hpp"
#include "core/office/office.hpp"
#include "core/turn/model_choice.hpp"
#include "core/turn/turn.hpp"

namespace corvane {

namespace asio = boost::asio;
using nlohmann::json;

asio::awaitable<OfficeTurn> office_chat_turn(std::shared_ptr<EngineState> engine, std::shared_ptr<BlockingPool> blocking,
                                             std::string agent, json ask) {
    auto store = engine->chat_store;
    auto find = [store, agent]() -> std::optional<std::string> {
        std::optional<std::string> chat = store.kv_get("office_chat:" + agent);
        // A recorded id counts only while its chat still exists; otherwise a new chat is opened
        // and its id replaces the old one.
        if (chat && store.get_session(*chat)) return chat;
        return std::nullopt;
    };
    std::optional<std::string> chat = co_await run_blocking(*blocking, std::move(find));
    if (!chat) {
        std::optional<std::string> title = "VR Office";
        Session opened = co_await open_new_chat(engine, *blocking, agent, std::nullopt, std::move(title), std::nullopt);
        auto mark = [store, agent, id = opened.id] {
            store.kv_set("office_chat:" + agent, id);
            store.kv_set("office_sid:" + id, agent);
        };
        co_await run_blocking(*blocking, std::move(mark));
        chat = opened.id;
    }
    OfficeState& office = *engine->office_state;
    take_office_actions(office, *chat);  // left from a turn that was given up

    std::vector<std::string> no_attachments;
    std::string message = office_ask_text(ask);
    EventReceiver events = co_await run_agent_on_chat(engine, blocking, *chat, std::move(message), std::move(no_attachments));
    std::string reply;
    std::optional<std::string> error;
    while (auto event = co_await events.next()) {
        if (const auto* piece = std::get_if<TextEvent>(&*event)) reply += piece->text;
        else if (std::holds_alternative<ToolCallEvent>(*event)) {
            // Keeps text from before and after a tool call apart: "Done." and "Next" become "Done.
            // Next".
            if (!reply.empty() && !reply.ends_with(' ')) reply += ' ';
        } else if (const auto* failed = std::get_if<ErrorEvent>(&*event)) {
            error = failed->message;
        }
    }
    OfficeTurn turn;
    turn.actions = take_office_actions(office, *chat);
    OfficeBlocks blocks = split_office_blocks(reply);
    for (json& object : blocks.objects) turn.actions.push_back(std::move(object));
    turn.text = office_speech_text(blocks.text);
    // An error is thrown only when nothing is left to say, even if actions were gathered; a partly
    // spoken reply is returned and its error dropped.
    if (turn.text.empty()) {
        if (error) throw Error(*error);
        turn.text = turn.actions.empty() ? "I have nothing to add." : "Here you go.";
    }
    co_return turn;
}

}  // namespace corvane
