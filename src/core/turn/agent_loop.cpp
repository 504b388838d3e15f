#include "core/turn/agent_loop.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <spdlog/spdlog.h>

#include "core/common/blocking.hpp"
#include "core/engine/engine.hpp"
#include "core/turn/live.hpp"
#include "core/turn/tool_calls.hpp"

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

}  // namespace

asio::awaitable<void> run_agent_loop(TurnContext turn, ChatStreamPtr stream) {
    LiveTexts& live = *turn.engine->live;
    std::optional<LiveGuard> live_guard(live_start(turn.engine->live, turn.chat_id));
    unsigned round = 0;
    while (true) {
        ++round;
        live_reset(live, turn.chat_id);
        std::string text;
        std::vector<ToolCall> calls;
        bool error_seen = false;
        bool failed = false;
        while (auto item = co_await next_item(*stream, failed)) {
            if (auto* piece = std::get_if<TextEvent>(&*item)) {
                text += piece->text;
                live_append(live, turn.chat_id, piece->text);
                api::ChatEvent event = std::move(*piece);
                if (!co_await turn.events.send(std::move(event))) co_return;
            } else if (auto* call = std::get_if<ToolCallEvent>(&*item)) {
                calls.push_back(ToolCall{call->id, call->name, call->input});
            } else if (auto* error = std::get_if<ErrorEvent>(&*item)) {
                error_seen = true;
                api::ChatEvent event = std::move(*error);
                if (!co_await turn.events.send(std::move(event))) co_return;
            }
            // The provider's own token counts go nowhere: the turn's done event carries none.
        }
        stream.reset();

        if (!text.empty()) {
            std::optional<nlohmann::json> data;
            if (turn.guest) data = nlohmann::json{{"agent", turn.agent.slug}, {"name", turn.agent.spec.name}};
            auto store = turn.engine->chat_store;
            auto save = [store, chat = turn.chat_id, text, model = turn.model_ref, data] {
                store.add_message(chat, Role::assistant, text, model, "text", data);
            };
            try {
                co_await run_blocking(*turn.blocking, std::move(save));
            } catch (const std::exception& e) {
                spdlog::warn("chat {}: the agent's answer could not be stored: {}", turn.chat_id, e.what());
            }
        }
        live_reset(live, turn.chat_id);

        if (calls.empty() || error_seen || round > kToolRoundLimit) {
            if (round > kToolRoundLimit && !calls.empty()) {
                api::ChatEvent limit = ErrorEvent{fmt::format("stopped after {} tool rounds", kToolRoundLimit)};
                co_await turn.events.send(std::move(limit));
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
        for (const auto& call : calls) co_await run_tool_call(turn, call, reply, results);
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
        try {
            stream = co_await turn.provider->chat(std::move(request));
        } catch (const std::exception& e) {
            failure = e.what();
        }
        if (failure || !stream) {
            api::ChatEvent error = ErrorEvent{failure.value_or("the model service gave no answer")};
            co_await turn.events.send(std::move(error));
            break;
        }
    }
    api::ChatEvent done = DoneEvent{};
    co_await turn.events.send(std::move(done));
    live_guard.reset();  // the live text is gone before the reader sees the end
    co_await turn.events.finish();
}

}  // namespace corvane
