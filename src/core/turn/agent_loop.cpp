#include "core/turn/agent_loop.hpp"

#include <chrono>
#include <map>

#include <boost/asio/cancellation_state.hpp>
#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <spdlog/spdlog.h>

#include "core/common/blocking.hpp"
#include "core/common/error.hpp"
#include "core/common/uuid.hpp"
#include "core/state/state.hpp"
#include "core/store/missing_chat.hpp"
#include "core/turn/compact.hpp"
#include "core/turn/live.hpp"
#include "core/turn/tool_calls.hpp"
#include "core/turn/turn_stop.hpp"

namespace corvane {

namespace asio = boost::asio;

namespace {

bool has_picture(const ModelMessage& m) {
    return std::any_of(m.parts.begin(), m.parts.end(), [](const MessagePart& p) { return std::holds_alternative<ImagePart>(p); });
}

// The next item of a reply. A stream that fails while it is read ends with an error item that
// carries the failure, so that the person learns of it.
asio::awaitable<std::optional<ChatEvent>> next_item(ChatStream& stream, bool& failed) {
    if (failed) co_return std::nullopt;
    std::optional<std::string> failure;
    try {
        co_return co_await stream.next();
    } catch (const std::exception& e) {
        failure = e.what();
    }
    failed = true;
    co_return ChatEvent{ErrorEvent{*failure}};
}

// What a guest agent's messages carry: who answered.
std::optional<nlohmann::ordered_json> answer_data(const TurnContext& turn) {
    if (!turn.guest) return std::nullopt;
    return nlohmann::ordered_json{{"agent", turn.agent.slug}, {"name", turn.agent.spec.name}};
}

// Stores one message of the agent's answer (`kind` "text"), or a failure it told the person of
// (kFailureKind). With `kept`, the entry that kept the text while it came goes in the same
// transaction. A message that cannot be stored is logged and the turn goes on.
asio::awaitable<void> store_answer(const TurnContext& turn, std::string content, std::string_view kind,
                                   std::optional<std::string> kept = std::nullopt) {
    auto store = turn.engine->chat_store;
    NewMessage message{Role::assistant, std::move(content), turn.model_ref, std::string(kind), answer_data(turn)};
    auto save = [store, chat = turn.chat_id, message = std::move(message), kept = std::move(kept)] {
        if (!kept) {
            store.add_message(chat, message.role, message.content, message.model, message.kind, message.data);
            return;
        }
        if (!store.add_messages_removing(chat, {message}, {*kept})) throw Error(kNoSuchSession);
    };
    try {
        co_await run_blocking(*turn.blocking, std::move(save));
    } catch (const std::exception& e) {
        spdlog::warn("chat {}: the agent's answer could not be stored: {}", turn.chat_id, e.what());
    }
}

// Keeps the round's text so far under `key` (see keep_cut_answers). A failed write is logged and
// the turn goes on: only a node stopped without warning misses it.
asio::awaitable<void> keep_text_so_far(const TurnContext& turn, const std::string& key, std::string text) {
    auto store = turn.engine->chat_store;
    auto keep = [store, key, chat = turn.chat_id, model = turn.model_ref, data = answer_data(turn), text = std::move(text)] {
        nlohmann::ordered_json row{{"chat", chat}, {"model", model}, {"text", text}};
        if (data) row["data"] = *data;
        store.kv_set(key, row.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace));
    };
    try {
        co_await run_blocking(*turn.blocking, std::move(keep));
    } catch (const std::exception& e) {
        spdlog::debug("chat {}: the answer so far could not be kept: {}", turn.chat_id, e.what());
    }
}

}  // namespace

std::string reply_too_long_text() { return fmt::format("the model's answer is over {} MiB", kReplyTextLimit >> 20); }

void keep_cut_answers(const ChatStore& store) {
    struct Cut {
        std::vector<NewMessage> messages;
        std::vector<std::string> keys;
    };
    std::map<std::string, Cut> chats;
    try {
        for (auto& [key, value] : store.kv_list_prefix(kCutAnswerPrefix)) {
            const auto row = nlohmann::ordered_json::parse(value, nullptr, false);
            auto text_of = [&row](const char* name) {
                const auto it = row.is_object() ? row.find(name) : row.end();
                return it != row.end() && it->is_string() ? it->get<std::string>() : std::string();
            };
            const std::string chat = text_of("chat");
            if (chat.empty()) {
                store.kv_remove(key);  // not one this node wrote
                continue;
            }
            std::optional<nlohmann::ordered_json> data;
            if (row.contains("data") && row["data"].is_object()) data = row["data"];
            Cut& cut = chats[chat];
            const std::string text = text_of("text");
            const std::string model = text_of("model");
            if (!text.empty()) cut.messages.push_back(NewMessage{Role::assistant, text, model, "text", data});
            cut.messages.push_back(NewMessage{Role::assistant, kCutOffText, model, std::string(kFailureKind), data});
            cut.keys.push_back(key);
        }
    } catch (const std::exception& e) {
        spdlog::warn("answers cut off by a stop: {}", e.what());
        return;
    }
    for (const auto& [chat, cut] : chats) {
        try {
            store.add_messages_removing(chat, cut.messages, cut.keys);
        } catch (const std::exception& e) {
            spdlog::warn("chat {}: the answer cut off by a stop could not be stored: {}", chat, e.what());
        }
    }
}

asio::awaitable<void> run_agent_loop(TurnContext turn, ChatStreamPtr stream) {
    LiveTexts& live = *turn.engine->live;
    if (!turn.live) turn.live.emplace(live_start(turn.engine->live, turn.chat_id));
    TurnStop* stop = turn.stop.get();
    // A turn cancelled from outside (the node stops, the account folder is switched) ends as a Stop
    // does: what came is stored and the end is sent. So no await below throws for the cancellation;
    // the read or call it cut short returns, and the turn sees it as stopped.
    co_await asio::this_coro::throw_if_cancelled(false);
    const asio::cancellation_state cancellation = co_await asio::this_coro::cancellation_state;
    auto stopped = [stop, cancellation] {
        return (stop && stop->asked()) || cancellation.cancelled() != asio::cancellation_type::none;
    };
    // Every send below may find the reader gone (the page was closed or reloaded): the turn goes on
    // all the same, and what it does reaches the person through the live text and the stored messages.
    // The round's text so far is kept under this entry while it comes, in case the node stops
    // without warning; the entry goes with the stored text.
    const std::string cut_key = std::string(kCutAnswerPrefix) + turn.chat_id + "." + new_uuid_v4();
    unsigned round = 0;
    while (stream) {
        ++round;
        live_reset(live, turn.chat_id);
        std::string text;
        std::vector<ToolCall> calls;
        std::vector<std::string> errors;
        bool failed = false;
        bool kept = false;
        std::chrono::steady_clock::time_point kept_at;
        for (;;) {
            // A cancellation that came while the turn stored or sent (no read under way to cut
            // short) is seen here: the next read would wait for a model that may never answer.
            if (stopped()) break;
            auto reading = next_item(*stream, failed);
            std::optional<std::optional<ChatEvent>> read = co_await unless_stopped(stop, std::move(reading));
            if (!read || !*read) break;
            ChatEvent& item = **read;
            if (auto* piece = std::get_if<TextEvent>(&item)) {
                if (piece->text.size() > kReplyTextLimit - text.size()) {
                    errors.push_back(reply_too_long_text());
                    api::ChatEvent event = ErrorEvent{errors.back()};
                    co_await turn.events.send(std::move(event));
                    break;
                }
                text += piece->text;
                live_append(live, turn.chat_id, piece->text);
                api::ChatEvent event = std::move(*piece);
                co_await turn.events.send(std::move(event));
                const auto at = std::chrono::steady_clock::now();
                if (!text.empty() && (!kept || at - kept_at >= kCutKeepEvery)) {
                    co_await keep_text_so_far(turn, cut_key, text);
                    kept = true;
                    kept_at = at;
                }
            } else if (auto* call = std::get_if<ToolCallEvent>(&item)) {
                calls.push_back(ToolCall{call->id, call->name, call->input});
            } else if (auto* error = std::get_if<ErrorEvent>(&item)) {
                if (stopped()) break;  // the read was cut short by the cancellation, not failed
                errors.push_back(error->message);
                api::ChatEvent event = std::move(*error);
                co_await turn.events.send(std::move(event));
            }
            // The provider's own token counts go nowhere: the turn's done event carries none.
        }
        stream.reset();

        if (!text.empty()) {
            std::optional<std::string> kept_key;
            if (kept) kept_key = cut_key;
            co_await store_answer(turn, text, "text", std::move(kept_key));
        }
        for (const std::string& error : errors) co_await store_answer(turn, error, kFailureKind);
        live_reset(live, turn.chat_id);

        if (stopped() || calls.empty() || !errors.empty() || round > kToolRoundLimit) {
            if (!stopped() && round > kToolRoundLimit && !calls.empty()) {
                const std::string limit = fmt::format("stopped after {} tool rounds", kToolRoundLimit);
                api::ChatEvent event = ErrorEvent{limit};
                co_await turn.events.send(std::move(event));
                co_await store_answer(turn, limit, kFailureKind);
            }
            break;
        }

        ModelMessage reply{Role::assistant, {}};
        if (!text.empty()) reply.parts.push_back(TextPart{text});
        ModelMessage results{Role::tool, {}};
        // A question card ends the turn; a call of the card tool in a turn that did not offer it is
        // only an unknown tool.
        const bool ask = std::any_of(calls.begin(), calls.end(), [](const ToolCall& c) { return c.name == "builtin__ask__choices"; }) &&
                         std::any_of(turn.tools.begin(), turn.tools.end(), [](const ToolDef& t) { return t.name == "builtin__ask__choices"; });
        // A Stop ends the round after the call that runs: the calls after it are not carried out.
        for (const auto& call : calls) {
            if (stopped()) break;
            co_await run_tool_call(turn, call, reply, results);
        }
        if (stopped()) break;
        if (has_picture(results))
            for (auto& m : turn.messages)
                if (m.role == Role::tool)
                    std::erase_if(m.parts, [](const MessagePart& p) { return std::holds_alternative<ImagePart>(p); });
        turn.messages.push_back(std::move(reply));
        turn.messages.push_back(std::move(results));
        if (ask) break;

        ChatRequest request;
        request.model = turn.model;
        request.system = turn.system;
        request.messages = turn.messages;
        request.tools = turn.tools;
        request.max_tokens = kTurnTokens;
        std::optional<std::string> failure;
        std::optional<ChatStreamPtr> opened;
        try {
            auto asking = turn.provider->chat(std::move(request));
            opened = co_await unless_stopped(stop, std::move(asking));
        } catch (const std::exception& e) {
            failure = e.what();
        }
        if (stopped() || (!failure && !opened)) break;  // stopped while the request was being opened
        if (failure || !*opened) {
            const std::string message = failure.value_or("the model service gave no answer");
            api::ChatEvent error = ErrorEvent{message};
            co_await turn.events.send(std::move(error));
            co_await store_answer(turn, message, kFailureKind);
            break;
        }
        stream = std::move(*opened);
    }
    api::ChatEvent done = DoneEvent{};
    co_await turn.events.send(std::move(done));
    turn.live.reset();  // the live text is gone before the reader sees the end
    co_await turn.events.finish();
}

}  // namespace corvane
