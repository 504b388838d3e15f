#include "core/turn/entries.hpp"

#include <spdlog/spdlog.h>

#include "core/common/blocking.hpp"
#include "core/common/error.hpp"
#include "core/common/text.hpp"
#include "core/common/times.hpp"
#include "core/state/state.hpp"
#include "core/providers/model_ref.hpp"
#include "core/turn/model_choice.hpp"
#include "core/turn/turn.hpp"

namespace corvane {

namespace asio = boost::asio;

namespace {

// Sets the run record "<UTC time>|<status>"; a failed write is passed over: the chat holds the run.
asio::awaitable<void> write_run_record(BlockingPool& blocking, ChatStore store, std::string key, std::string status) {
    auto write = [store, key, value = rfc3339(now()) + "|" + status] { store.kv_set(key, value); };
    try {
        co_await run_blocking(blocking, std::move(write));
    } catch (const std::exception& e) {
        spdlog::debug("run record {}: {}", key, e.what());
    }
}

}  // namespace

asio::awaitable<std::string> run_phone_turn(std::shared_ptr<EngineState> engine, std::shared_ptr<BlockingPool> blocking,
                                            std::string chat_id, std::string text) {
    std::vector<std::string> no_attachments;
    EventReceiver events =
        co_await run_agent_on_chat(std::move(engine), std::move(blocking), std::move(chat_id), std::move(text),
                                   std::move(no_attachments));
    std::string reply;
    while (auto event = co_await events.next()) {
        if (const auto* piece = std::get_if<TextEvent>(&*event)) reply += piece->text;
        else if (const auto* error = std::get_if<ErrorEvent>(&*event)) throw Error(error->message);
    }
    co_return std::string(trim_whitespace(reply));
}

asio::awaitable<std::string> run_shared_chat_turn(std::shared_ptr<EngineState> engine,
                                                  std::shared_ptr<BlockingPool> blocking, std::string chat_id,
                                                  std::string text, SharedTurnWatch watch) {
    std::vector<std::string> no_attachments;
    EventReceiver events =
        co_await run_agent_on_chat(std::move(engine), std::move(blocking), std::move(chat_id), std::move(text),
                                   std::move(no_attachments));
    std::string reply;
    while (auto event = co_await events.next()) {
        if (const auto* piece = std::get_if<TextEvent>(&*event)) reply += piece->text;
        else if (const auto* asked = std::get_if<ApprovalEvent>(&*event)) {
            if (watch.approval) watch.approval(*asked);
        } else if (const auto* result = std::get_if<ToolResultEvent>(&*event)) {
            if (watch.tool_result) watch.tool_result(*result);
        } else if (const auto* error = std::get_if<ErrorEvent>(&*event)) throw Error(error->message);
    }
    co_return reply;
}

std::string fill_prompt_template(std::string_view prompt, const std::map<std::string, std::string>& fill_ins,
                                 std::string_view now_text) {
    std::string out;
    out.reserve(prompt.size());
    size_t pos = 0;
    while (pos < prompt.size()) {
        const size_t open = prompt.find("{{", pos);
        if (open == std::string_view::npos) break;
        out.append(prompt, pos, open - pos);
        const size_t close = prompt.find("}}", open + 2);
        if (close != std::string_view::npos) {
            const std::string name(prompt.substr(open + 2, close - open - 2));
            if (auto it = fill_ins.find(name); it != fill_ins.end()) {
                out += it->second;
                pos = close + 2;
                continue;
            }
            if (name == "now") {
                out += now_text;
                pos = close + 2;
                continue;
            }
        }
        // Not a fill-in: its first brace stays, and reading goes on right after it, so that a
        // placeholder starting at the next brace ("{{{x}}") is still found.
        out += '{';
        pos = open + 1;
    }
    out.append(prompt, pos);
    return out;
}

asio::awaitable<std::string> open_trigger_chat(std::shared_ptr<EngineState> engine, std::shared_ptr<BlockingPool> blocking,
                                              const TriggerConfig& trigger) {
    std::optional<ModelRef> model;
    if (trigger.model) model = split_model_ref(*trigger.model);
    const std::string title = "[" + trigger.id + "] " + local_time_text(now(), "%Y-%m-%d %H:%M");
    const Session chat = co_await open_new_chat(engine, *blocking, trigger.agent, trigger.project, title, model);
    co_return chat.id;
}

asio::awaitable<std::string> run_trigger(std::shared_ptr<EngineState> engine, std::shared_ptr<BlockingPool> blocking,
                                         TriggerConfig trigger,
                                         std::map<std::string, std::string> fill_ins) {
    std::string chat_id = co_await open_trigger_chat(engine, blocking, trigger);
    co_return co_await run_trigger_in(std::move(engine), std::move(blocking), std::move(trigger), std::move(chat_id),
                                      std::move(fill_ins));
}

asio::awaitable<std::string> run_trigger_in(std::shared_ptr<EngineState> engine, std::shared_ptr<BlockingPool> blocking,
                                            TriggerConfig trigger, std::string chat_id,
                                            std::map<std::string, std::string> fill_ins) {
    std::string prompt = fill_prompt_template(trigger.prompt, fill_ins, rfc3339_local(now()));

    auto store = engine->chat_store;
    const std::string key = "run:" + trigger.id + ":" + chat_id;
    std::string running = "running";
    co_await write_run_record(*blocking, store, key, std::move(running));
    std::vector<std::string> no_attachments;
    std::optional<EventReceiver> events;
    std::string refused;
    std::exception_ptr failure;
    try {
        events.emplace(co_await run_agent_on_chat(engine, blocking, chat_id, std::move(prompt), std::move(no_attachments)));
    } catch (const std::exception& e) {
        refused = e.what();
        failure = std::current_exception();
    }
    if (!events) {
        // The chat stays without a reply; its run record says why instead of "running" for ever.
        std::string failed = "error: " + refused;
        co_await write_run_record(*blocking, store, key, std::move(failed));
        std::rethrow_exception(failure);
    }
    std::string status = "ok";
    while (auto event = co_await events->next())
        if (const auto* error = std::get_if<ErrorEvent>(&*event)) status = "error: " + error->message;
    co_await write_run_record(*blocking, store, key, status);
    spdlog::info("trigger {} finished: {} (session {})", trigger.id, status, chat_id);
    co_return chat_id;
}

}  // namespace corvane
