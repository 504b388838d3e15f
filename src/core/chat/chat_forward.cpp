/*
 * Sends a chat's request to the account computer that serves the chat and sorts the result into a
 * reply, an away answer, or neither, which tells the caller to serve it here. forward_to_chat_home
 * is the main path: it locates the chat, checks whether its computer is online, calls it through
 * one_try, may sync and call again, then judges the status. take_new_chat_reply covers chats
 * created on another computer: it stores the key chat.home.<id>, which locate_chat reads later
 * when this computer has no row of that chat.
 */
#include "core/chat/chat_forward.hpp"

#include <chrono>

#include <boost/asio/this_coro.hpp>
#include <nlohmann/json.hpp>
#include <spdlog/spdlog.h>

#include "core/common/blocking.hpp"
#include "core/common/deadline.hpp"
#include "core/common/error.hpp"
#include "core/common/json_strict.hpp"
#include "core/state/state.hpp"
#include "core/sync/sync_now.hpp"

namespace corvane {

namespace asio = boost::asio;

namespace {

// The warning text in messages_from_chat_computer spells this number out, so the two have to
// change together.
constexpr std::chrono::seconds kMessagesLimit{8};

}  // namespace

asio::awaitable<std::optional<HttpResponse>> try_reach_node(std::shared_ptr<EngineState> engine, NodeCall call) {
    try {
        co_return co_await engine->account_nodes->reach_node(std::move(call));
    } catch (const std::exception&) {
        // The reason is dropped here. A 4xx or 5xx answer does not come this way: it is still a
        // reply, judged by the caller.
        co_return std::nullopt;
    }
}

asio::awaitable<ReadReply> read_reply(HttpResponse reply) {
    ReadReply out{reply.status, {}};
    // A reply without a body gives an empty text. A failure of read_all is passed on, whereas
    // take_new_chat_reply keeps the part that arrived.
    if (reply.body) out.body = co_await read_all(*reply.body);
    co_return out;
}

nlohmann::json chat_messages_of(std::string_view body) {
    nlohmann::json value = parse_json_strict(body);
    // An error object such as {"error":"x"} is valid JSON and gets past the parser, so the kind of
    // value is checked too.
    if (!value.is_array()) throw Error("not a list");
    return value;
}

std::optional<std::string> new_chat_id(std::string_view body) {
    const nlohmann::json made = try_parse_json_strict(body);
    // contains must come before made["id"]: indexing a const JSON object by a missing key is
    // undefined behaviour. A numeric id, as in {"id":7}, yields nothing.
    if (made.is_object() && made.contains("id") && made["id"].is_string()) return made["id"].get<std::string>();
    return std::nullopt;
}

asio::awaitable<std::optional<nlohmann::json>> messages_from_chat_computer(std::shared_ptr<EngineState> engine,
                                                                           std::string home, std::string chat_id) {
    // The values are parameters, not captures: a coroutine copies its parameters into its own
    // frame, while captures stay in the lambda object and last only as long as it does. Reading
    // the body is part of this step, so the time limit covers it as well as the call.
    auto ask = [](std::shared_ptr<EngineState> engine, std::string home, std::string chat_id) -> asio::awaitable<std::string> {
        NodeCall call{home, "GET", "/api/sessions/" + chat_id + "/messages", {}, {}};
        HttpResponse reply = co_await engine->account_nodes->reach_node(std::move(call));
        if (reply.status >= 400) throw Error("answered " + std::to_string(reply.status));
        ReadReply read = co_await read_reply(std::move(reply));
        co_return std::move(read.body);
    };
    std::string why;
    try {
        auto step = ask(engine, home, chat_id);
        std::optional<std::string> body = co_await within(kMessagesLimit, std::move(step));
        if (!body) why = "no answer within 8 seconds";
        else co_return chat_messages_of(*body);
    } catch (const std::exception& e) {
        why = e.what();
    }
    spdlog::warn("messages of chat {} from its computer: {}", chat_id, why);
    co_return std::nullopt;
}

namespace {

// One try: the reply, or nothing when it cannot be reached or the limit passes. With `fail` the
// reach failure is thrown.
asio::awaitable<std::optional<HttpResponse>> one_try(std::shared_ptr<EngineState> engine, NodeCall call,
                                                     WhenUnreachable if_unreachable,
                                                     std::optional<std::chrono::milliseconds> limit) {
    // This case goes around try_reach_node, which would turn the exception into an empty result.
    if (if_unreachable == WhenUnreachable::fail) {
        auto step = engine->account_nodes->reach_node(std::move(call));
        co_return co_await std::move(step);
    }
    if (!limit) co_return co_await try_reach_node(engine, std::move(call));
    auto step = try_reach_node(engine, std::move(call));
    // within adds its own optional around the one from try_reach_node; value_or folds them, so a
    // timeout and an unreachable computer look the same to the caller.
    co_return (co_await within(*limit, std::move(step))).value_or(std::nullopt);
}

}  // namespace

asio::awaitable<ChatHomeOutcome> forward_to_chat_home(std::shared_ptr<EngineState> engine, std::shared_ptr<BlockingPool> blocking,
                                                      ChatHomeCall& call) {
    ChatHomeOutcome out;
    std::string agent = call.agent;
    if (call.home) {
        out.home = call.home;
    } else {
        ChatPlace place =
            co_await locate_chat(engine, *blocking, call.chat_id, FirstListWait::bounded, std::move(call.read_beside));
        out.row = std::move(place.row);
        out.home = std::move(place.home);
        if (out.row) agent = out.row->agent;
    }
    if (!out.home) co_return out;

    bool away = false;
    if (call.if_offline != WhenOffline::ask_anyway) {
        const bool online = co_await engine->account_nodes->is_account_node(*out.home);
        // Leaves before call.body is moved, so the caller still has the whole body to serve.
        if (!online && call.if_offline == WhenOffline::serve_here) co_return out;
        away = !online;
    }
    if (!away) {
        NodeCall node_call{*out.home, call.method, call.path, call.headers, std::move(call.body)};
        // The body is copied only for a call that may be tried twice.
        NodeCall first = call.retry_after_sync ? node_call : std::move(node_call);
        std::optional<HttpResponse> reply = co_await one_try(engine, std::move(first), call.if_unreachable, call.limit);
        // With a 404, for example, the sync runs and the second result replaces the first, even
        // when it is empty. A failed sync is only logged and the second try still goes out.
        if (call.retry_after_sync && reply && reply->status >= 400 && reply->status <= 499) {
            // The sync is the state's work (its end stops it and waits for it), waited for here.
            const asio::any_io_executor executor = co_await asio::this_coro::executor;
            try {
                co_await sync_now_waited(engine, blocking, executor);
            } catch (const std::exception& e) {
                spdlog::warn("sync before asking {} again: {}", *out.home, e.what());
            }
            reply = co_await one_try(engine, std::move(node_call), call.if_unreachable, call.limit);
        }
        // With fails_from at 500, a 503 is treated like silence while a 404 is handed back; the
        // default of 1000 lets every three-digit status through.
        if (reply && reply->status < call.fails_from) {
            out.reply = std::move(reply);
            co_return out;
        }
        if (call.if_unreachable == WhenUnreachable::serve_here) co_return out;
    }
    out.away = co_await chat_away_details(engine, *blocking, *out.home, agent);
    co_return out;
}

asio::awaitable<ReadReply> take_new_chat_reply(std::shared_ptr<EngineState> engine, BlockingPool& blocking,
                                               std::string home, HttpResponse reply) {
    ReadReply out{reply.status >= 100 && reply.status <= 999 ? reply.status : 200, {}};
    if (reply.body) {
        try {
            while (auto chunk = co_await reply.body->next_chunk()) out.body += *chunk;
        } catch (const std::exception&) {
            // What came before the failure is the answer.
        }
    }
    // The chat already exists on the other computer, so a failure to store the note is logged and
    // the reply still reaches the caller.
    if (std::optional<std::string> id = new_chat_id(out.body)) {
        auto note = [engine, id = std::move(*id), home] {
            try {
                engine->chat_store.kv_set("chat.home." + id, home);
            } catch (const std::exception& e) {
                spdlog::warn("noting where chat {} lives: {}", id, e.what());
            }
        };
        co_await run_blocking(blocking, std::move(note));
    }
    co_return out;
}

}  // namespace corvane
