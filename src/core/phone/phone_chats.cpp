/*
 * Keeps what marks a chat as a phone chat in the chat store, under keys made from the chat id, and
 * judges which of its tool calls need no owner. open_phone_chat writes the brief, the first turn
 * takes it through take_phone_brief, and the emptied entry stays as the lasting sign of a phone
 * chat. Titles carry meaning too: the event handlers write the prefix and number that are read
 * back here. When the store cannot be read, both yes-or-no checks on it give the stricter answer.
 */
#include "core/phone/phone_chats.hpp"

#include <nlohmann/json.hpp>

#include "core/common/blocking.hpp"
#include "core/common/text.hpp"
#include "core/record/members.hpp"
#include "core/state/state.hpp"
#include "core/store/store.hpp"

namespace corvane {

namespace asio = boost::asio;

std::string phone_brief_text(std::string_view situation, std::string_view channel,
                             const std::optional<std::string>& instructions) {
    std::string brief(situation);
    brief += "\n\nYou are on a ";
    brief += channel;
    brief +=
        ". Rules for this channel: answer in one to three short spoken sentences, plain words, no markdown, no lists, "
        "no links. Ask one question at a time. If asked to do something you cannot do on the line, say what you will "
        "do afterwards. Never read out secrets or internal file paths. ";
    if (instructions) brief += *instructions;
    return brief;
}

asio::awaitable<std::string> open_phone_chat(std::shared_ptr<EngineState> engine, std::shared_ptr<BlockingPool> blocking,
                                             const PhoneTurns& turns, std::string agent, std::string title,
                                             std::string channel, std::string situation) {
    auto opening = turns.open_chat(engine, blocking, std::move(agent), std::move(title));
    const std::string chat_id = co_await std::move(opening);
    std::optional<std::string> instructions;
    {
        // The inner scope lets go of the config before the wait on the blocking pool; only a copy
        // of the instructions goes on.
        auto config = co_await engine->config.read();
        instructions = config->phone.instructions;
    }
    auto store = engine->chat_store;
    auto keep = [store, id = chat_id, brief = phone_brief_text(situation, channel, instructions)] {
        store.kv_set("phone.brief." + id, brief);
    };
    co_await run_blocking(*blocking, std::move(keep));
    co_return chat_id;
}

std::string take_phone_brief(const ChatStore& store, const std::string& chat_id, const std::string& text) {
    const std::string key = "phone.brief." + chat_id;
    std::optional<std::string> brief;
    try {
        brief = store.kv_get(key);
    } catch (const std::exception&) {
        return text;  // a brief that cannot be read is left for the next message
    }
    if (!brief) return text;
    try {
        // Blanked, not removed: is_phone_chat asks whether the entry exists, so removing it would
        // turn this into an ordinary chat.
        store.kv_set(key, "");
    } catch (const std::exception&) {
        // Not blanked: the brief goes before the next message too.
    }
    return brief->empty() ? text : *brief + "\n\n" + text;
}

bool is_phone_chat(const ChatStore& store, const std::string& chat_id) {
    try {
        return store.kv_get("phone.brief." + chat_id).has_value();
    } catch (const std::exception&) {
        return true;
    }
}

void mark_phone_number_unproven(const ChatStore& store, const std::string& chat_id) {
    // Only the entry's existence is read back, not its value. Nothing here removes it, so a later
    // verified event does not clear the mark.
    store.kv_set("phone.unverified." + chat_id, "1");
}

bool phone_number_unproven(const ChatStore& store, const std::string& chat_id) {
    try {
        return store.kv_get("phone.unverified." + chat_id).has_value();
    } catch (const std::exception&) {
        return true;
    }
}

namespace {

// The number a phone chat is with: the word after its title's bracket, or "" for another title.
std::string_view counterpart(std::string_view title) {
    // The number ends at the first blank: "[sms] 5550100 05-12" gives "5550100". Without a blank
    // the whole rest is taken.
    for (std::string_view mark : {"[call] ", "[call to] ", "[sms] "}) {
        if (!title.starts_with(mark)) continue;
        std::string_view rest = title.substr(mark.size());
        return rest.substr(0, rest.find(' '));
    }
    return {};
}

}  // namespace

bool phone_call_needs_no_owner(std::string_view title, std::string_view tool, const nlohmann::json& input,
                               bool number_proven) {
    if (tool == "builtin__phone__hangup") return true;
    if (tool != "builtin__phone__sms" || !number_proven) return false;
    const std::string_view number = counterpart(title);
    // An empty number is ruled out first, or a title without a number and a call without "to"
    // would both be "" and count as equal.
    return !number.empty() && trim_whitespace(member_text(input, "to")) == number;
}

bool is_call_chat_title(std::string_view title) { return title.starts_with("[call] ") || title.starts_with("[call to] "); }

}  // namespace corvane
