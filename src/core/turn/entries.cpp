#include "core/turn/entries.hpp"

#include <spdlog/spdlog.h>

#include "core/common/blocking.hpp"
#include "core/common/error.hpp"
#include "core/common/text.hpp"
#include "core/common/times.hpp"
#include "core/engine/engine.hpp"
#include "core/providers/model_ref.hpp"
#include "core/turn/model_choice.hpp"
#include "core/turn/turn.hpp"

namespace corvane {

namespace asio = boost::asio;

namespace {

std::string replace_all(std::string text, const std::string& from, const std::string& to) {
    if (from.empty()) return text;
    for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
    return text;
}

// The local time with its offset, as RFC 3339 text.
std::string local_rfc3339() {
    std::string zone = local_time_text(now(), "%z");  // "+hhmm"
    if (zone.size() == 5) zone.insert(3, ":");
    return local_time_text(now(), "%Y-%m-%dT%H:%M:%S") + zone;
}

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

asio::awaitable<std::string> run_trigger(std::shared_ptr<EngineState> engine, std::shared_ptr<BlockingPool> blocking,
                                         TriggerConfig trigger,
                                         std::map<std::string, std::string> fill_ins) {
    std::optional<ModelRef> model;
    if (trigger.model) model = split_model_ref(*trigger.model);
    const std::string title = "[" + trigger.id + "] " + local_time_text(now(), "%Y-%m-%d %H:%M");
    Session chat = co_await open_new_chat(engine, *blocking, trigger.agent, trigger.project, title, model);

    std::string prompt = trigger.prompt;
    for (const auto& [name, value] : fill_ins) prompt = replace_all(std::move(prompt), "{{" + name + "}}", value);
    prompt = replace_all(std::move(prompt), "{{now}}", local_rfc3339());

    auto store = engine->chat_store;
    const std::string key = "run:" + trigger.id + ":" + chat.id;
    std::string status = "running";
    co_await write_run_record(*blocking, store, key, status);
    std::vector<std::string> no_attachments;
    EventReceiver events = co_await run_agent_on_chat(engine, blocking, chat.id, std::move(prompt), std::move(no_attachments));
    status = "ok";
    while (auto event = co_await events.next())
        if (const auto* error = std::get_if<ErrorEvent>(&*event)) status = "error: " + error->message;
    co_await write_run_record(*blocking, store, key, status);
    spdlog::info("trigger {} finished: {} (session {})", trigger.id, status, chat.id);
    co_return chat.id;
}

}  // namespace corvane
