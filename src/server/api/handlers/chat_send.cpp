#include "server/api/handlers/chat_send.hpp"

#include <map>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>
#include <nlohmann/json.hpp>
#include <spdlog/spdlog.h>

#include "core/account/service/account_client.hpp"
#include "core/account/reach/account_nodes.hpp"
#include "core/chat/chat_forward.hpp"
#include "core/common/deadline.hpp"
#include "core/common/blocking.hpp"
#include "core/common/signed_request.hpp"
#include "core/common/text.hpp"
#include "core/state/state.hpp"
#include "core/phone/phone_chats.hpp"
#include "core/record/json_body.hpp"
#include "core/common/uuid.hpp"
#include "core/turn/live.hpp"
#include "core/turn/tool_calls.hpp"
#include "core/turn/turn.hpp"
#include "core/turn/turn_stop.hpp"
#include "core/record/record_io.hpp"
#include "server/api/answers.hpp"
#include "server/api/guard.hpp"
#include "server/api/handlers/chat_forward.hpp"
#include "server/api/handlers/route_tables.hpp"
#include "server/api/node_routes.hpp"
#include "server/api/records/chat_records.hpp"
#include "server/api/stream_body.hpp"
#include "server/api/node_context.hpp"

namespace corvane {

namespace asio = boost::asio;

namespace {

constexpr std::chrono::seconds kLiveLimit{4};

// Writes each event of the turn as one frame, as soon as it comes, until the turn ends or the
// caller goes. A caller that goes only stops listening: the turn runs to its end, and a page that
// comes back follows it through the live state and the stored messages.
asio::awaitable<void> stream_events(EventReceiver events, http::StreamWriter writer) {
    while (auto event = co_await events.next()) {
        std::string frame = http::sse_frame(chat_event_json(*event));
        if (!co_await writer.send(std::move(frame))) co_return;
    }
}

}  // namespace

std::string relaying_computer(const http::Request& request, std::string_view own_node_id) {
    if (!signed_caller(request)) return {};
    auto picked = http::pick_headers(request.headers, {std::string(kSignedNodeHeader)});
    if (picked.empty() || picked.front().second == own_node_id) return {};
    return picked.front().second;
}

http::Answer send_chat_message(std::shared_ptr<NodeContext> node, std::shared_ptr<EngineState> engine, SendBody body,
                               http::Request& request) {
    // A message may be its attachments alone; with none, it needs some text.
    if (trim_whitespace(body.text).empty() && body.attachments.empty()) throw Error("empty message", 400);
    const std::string chat_id(request.param("id"));

    auto store = engine->chat_store;
    const std::string relay = relaying_computer(request, store.node_id());
    std::optional<std::string> agent;
    if (!body.agent.empty()) agent = body.agent;

    // "via.from.<chat>" names the computer that relayed the chat's latest send (the file tools ask
    // that computer's permission). A relayed send writes it; a local one clears a relay left by an
    // earlier send, and writes nothing when there is none, so that a local send costs no commit here.
    // What the turn reads first, and the relay noted so far, are read in the trip that finds the
    // chat's computer; the note is written beside the person's message.
    struct Ahead {
        TurnReadAhead turn;
        bool relay_read = false;
        std::optional<std::string> earlier_relay;
    };
    auto ahead = std::make_shared<Ahead>();
    const std::string relay_key = "via.from." + chat_id;
    auto read_beside = [engine, ahead, chat_id, agent, relay_key, local = relay.empty()](const std::optional<Session>& row) {
        read_turn_ahead(ahead->turn, *engine, chat_id, row, agent);
        if (!row || !local) return;
        try {
            ahead->earlier_relay = engine->chat_store.kv_get(relay_key);
            ahead->relay_read = true;
        } catch (const std::exception&) {
            // Read again beside the message, where a failure fails the send.
        }
    };
    std::function<void()> note_relay = [store, ahead, relay_key, relay] {
        if (!relay.empty()) {
            store.kv_set(relay_key, relay);
            return;
        }
        std::optional<std::string> earlier = ahead->relay_read ? ahead->earlier_relay : store.kv_get(relay_key);
        if (earlier && !earlier->empty()) store.kv_set(relay_key, "");
    };

    // When another computer serves the chat, the whole send goes there and its stream comes back.
    ChatHomeCall call{.chat_id = chat_id,
                      .method = "POST",
                      .path = "/api/sessions/" + chat_id + "/send",
                      .headers = {{"content-type", "application/json"}},
                      .body = record_to_json(body).dump(),
                      .if_offline = WhenOffline::away,
                      .if_unreachable = WhenUnreachable::away,
                      .fails_from = 500,
                      .read_beside = std::move(read_beside)};
    ChatHomeOutcome there = co_await forward_to_chat_home(engine, node->blocking, call);
    if (!there.served_here()) {
        if (there.reply) sync_after_change(node);
        co_return forwarded_answer(std::move(there), co_await asio::this_coro::executor);
    }

    std::optional<EventReceiver> events;
    std::exception_ptr failure;
    std::string failure_text;
    try {
        // The read ahead stands for the turn's own when it was made (an id out of the store's form
        // is never looked up, and the turn reads it itself).
        std::shared_ptr<TurnReadAhead> read(ahead, &ahead->turn);
        events = co_await run_chat_turn(engine, node->blocking, chat_id, std::move(body.text),
                                        std::move(body.attachments), std::move(agent), std::move(note_relay),
                                        std::move(read));
    } catch (const std::exception& e) {
        failure = std::current_exception();
        failure_text = e.what();
    }
    if (failure) {
        // The account hears of the failure when it asks for error reports; the caller gets the turn's
        // error as the route answers it (400, unless the error carries a status of its own).
        auto executor = co_await asio::this_coro::executor;
        asio::co_spawn(executor, send_error_report(engine, node->blocking, "send failed: " + failure_text),
                       asio::detached);
        std::rethrow_exception(failure);
    }

    auto stream = http::StreamBody::create();
    auto executor = co_await asio::this_coro::executor;
    asio::co_spawn(executor, stream_events(std::move(*events), http::StreamWriter(stream)), asio::detached);
    http::Response response = http::sse_response(stream);
    response.headers.set("x-accel-buffering", "no");
    co_return response;
}

namespace {

// A call about a chat's turns to the chat's own computer: this computer answers when that one is
// offline, out of reach, refuses, or is silent past kLiveLimit.
ChatHomeCall live_call(const std::string& chat_id, std::string method, std::string_view suffix) {
    return ChatHomeCall{.chat_id = chat_id,
                        .method = std::move(method),
                        .path = "/api/sessions/" + chat_id + std::string(suffix),
                        .if_offline = WhenOffline::serve_here,
                        .if_unreachable = WhenUnreachable::serve_here,
                        .fails_from = 400,
                        .limit = kLiveLimit};
}

}  // namespace

http::Answer chat_live_state(std::shared_ptr<NodeContext> node, std::shared_ptr<EngineState> engine,
                             http::Request& request) {
    const std::string chat_id(request.param("id"));
    // The chat's computer knows whether it is answering; when it does not say so within 4 s, or
    // refuses, this computer's copy answers.
    ChatHomeCall call = live_call(chat_id, "GET", "/live");
    ChatHomeOutcome there = co_await forward_to_chat_home(engine, node->blocking, call);
    if (!there.served_here()) co_return forwarded_answer(std::move(there), co_await asio::this_coro::executor);
    auto count = [engine, chat_id]() -> std::pair<int64_t, std::string> {
        if (!is_uuid_form(chat_id)) return {0, ""};
        return engine->chat_store.message_count_and_last(chat_id);
    };
    auto [messages, last] = co_await run_blocking(*node->blocking, std::move(count));
    std::optional<std::string> live = engine->live->read(chat_id);
    // Each waiting approval as its event showed it, so that a window opened later can answer it.
    nlohmann::ordered_json approvals = nlohmann::ordered_json::array();
    for (ApprovalEvent& waiting : waiting_approvals(*engine, chat_id)) approvals.push_back(chat_event_object(std::move(waiting)));
    nlohmann::ordered_json answer = nlohmann::ordered_json::object();
    answer["approvals"] = std::move(approvals);
    answer["count"] = messages;
    answer["last"] = last;
    answer["partial"] = live.value_or(std::string());
    answer["running"] = live.has_value();
    co_return http::json_response(answer);
}

http::Answer stop_chat_turns(std::shared_ptr<NodeContext> node, std::shared_ptr<EngineState> engine,
                             http::Request& request) {
    const std::string chat_id(request.param("id"));
    // The turns run on the chat's computer; when it cannot be asked, this computer's own are stopped.
    ChatHomeCall call = live_call(chat_id, "POST", "/stop");
    ChatHomeOutcome there = co_await forward_to_chat_home(engine, node->blocking, call);
    if (!there.served_here()) co_return forwarded_answer(std::move(there), co_await asio::this_coro::executor);
    const size_t stopped = engine->turn_stops->stop_chat(chat_id);
    co_return http::json_response(nlohmann::ordered_json{{"ok", true}, {"stopped", stopped}});
}

http::Answer answer_approval_request(std::shared_ptr<NodeContext> node, std::shared_ptr<EngineState> engine,
                                     http::Request& request) {
    const nlohmann::json body = read_json_value_body(request.headers.get("content-type"), request.body);
    const nlohmann::json* allow = body.is_object() && body.contains("allow") ? &body["allow"] : nullptr;
    const bool yes = allow && allow->is_boolean() && allow->get<bool>();
    const std::string approval_id(request.param("id"));
    if (answer_approval(*engine, approval_id, yes)) co_return http::ok_response();

    // Not waiting here: the turn may run on the chat's own computer.
    if (body.is_object() && body.contains("session") && body["session"].is_string()) {
        ChatHomeCall call{.chat_id = body["session"].get<std::string>(),
                          .method = "POST",
                          .path = "/api/approvals/" + approval_id,
                          .headers = {{"content-type", "application/json"}},
                          .body = nlohmann::json{{"allow", allow ? *allow : nlohmann::json()}}.dump(),
                          .if_unreachable = WhenUnreachable::serve_here};
        ChatHomeOutcome there = co_await forward_to_chat_home(engine, node->blocking, call);
        if (!there.served_here()) co_return forwarded_answer(std::move(there), co_await asio::this_coro::executor);
    }
    throw Error("That request has already been answered or has expired.", 410);
}

http::Answer list_waiting_approvals(std::shared_ptr<NodeContext> node, std::shared_ptr<EngineState> engine,
                                    http::Request&) {
    std::vector<ChatApproval> waiting = all_waiting_approvals(*engine);
    struct Chat {
        std::string title;
        std::string agent;
        bool phone = false;
    };
    auto look = [engine, waiting] {
        std::map<std::string, Chat> chats;
        for (const ChatApproval& w : waiting) {
            if (chats.contains(w.chat_id)) continue;
            Chat chat;
            // A chat the store cannot read is still listed: its approval waits all the same.
            try {
                if (std::optional<Session> session = engine->chat_store.get_session(w.chat_id)) {
                    chat.title = session->title;
                    chat.agent = session->agent;
                }
            } catch (const std::exception& e) {
                spdlog::warn("listing the waiting approvals: chat {}: {}", w.chat_id, e.what());
            }
            chat.phone = is_phone_chat(engine->chat_store, w.chat_id);
            chats.emplace(w.chat_id, std::move(chat));
        }
        return chats;
    };
    std::map<std::string, Chat> chats = co_await run_blocking(*node->blocking, std::move(look));
    nlohmann::ordered_json answer = nlohmann::ordered_json::array();
    for (ChatApproval& w : waiting) {
        const Chat& chat = chats[w.chat_id];
        nlohmann::ordered_json item = chat_event_object(std::move(w.event));
        item["session"] = w.chat_id;
        item["title"] = chat.title;
        item["agent"] = chat.agent;
        item["phone"] = chat.phone;
        item["call"] = chat.phone && is_call_chat_title(chat.title);
        answer.push_back(std::move(item));
    }
    co_return http::json_response(answer);
}

// The routes of this area.
void add_chat_send_routes(NodeRoutes& routes) {
    // A message is read up to the default body limit; a longer text goes better as a chat file.
    routes.post<SendBody>("/api/sessions/:id/send", send_chat_message,
                          fails_400.body_up_to(http::DEFAULT_BODY_LIMIT,
                                               "That message is too long to send. Attach it as a file instead."));
    routes.get("/api/sessions/:id/live", chat_live_state);
    routes.get("/api/approvals", list_waiting_approvals);
    routes.post("/api/sessions/:id/stop", stop_chat_turns);
    routes.post("/api/approvals/:id", answer_approval_request);
}

}  // namespace corvane
