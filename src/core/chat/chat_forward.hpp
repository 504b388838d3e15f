// Passing a chat's requests on to the computer of the account that serves it (core/chat/chat_home.hpp
// says which one that is). What reaches the other computer and what comes back is decided here; the
// routes only turn the outcome into their answer.
#pragma once
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json_fwd.hpp>

#include "core/account/reach/account_nodes.hpp"
#include "core/chat/chat_home.hpp"
#include "core/common/http_client.hpp"

namespace corvane {

struct EngineState;
class BlockingPool;

// The other computer's reply to one call; nothing when it cannot be reached.
boost::asio::awaitable<std::optional<HttpResponse>> try_reach_node(std::shared_ptr<EngineState> engine, NodeCall call);

// The body of a reply read whole.
struct ReadReply {
    int status = 0;
    std::string body;
};
boost::asio::awaitable<ReadReply> read_reply(HttpResponse reply);

// The messages in the chat computer's answer to GET /api/sessions/<id>/messages: its body when that
// is a JSON list. Throws the strict JSON reader's Error, or Error("not a list").
nlohmann::json chat_messages_of(std::string_view body);

// The id of the chat in the reply of the computer that made it: the body's "id" when the body is a
// JSON object whose "id" is a text; nothing otherwise.
std::optional<std::string> new_chat_id(std::string_view body);

// The messages as the chat's own computer `home` has them; nothing (with a warning) when it does not
// answer with a list within 8 seconds.
boost::asio::awaitable<std::optional<nlohmann::json>> messages_from_chat_computer(std::shared_ptr<EngineState> engine,
                                                                                  std::string home, std::string chat_id);

// What a forwarded call does when the chat's computer is offline in the account's list.
enum class WhenOffline { ask_anyway, away, serve_here };
// What it does when that computer gives no reply (or one that counts as none, see `fails_from`).
enum class WhenUnreachable { away, serve_here, fail };

// One request of a chat route, as it goes to the chat's computer.
struct ChatHomeCall {
    std::string chat_id{};              // the chat, located with locate_chat ...
    std::optional<std::string> home{};  // ... unless its computer is chosen already (a new chat)
    std::string agent{};                // with `home`: the agent the away details speak of
    std::string method{};
    std::string path{};                 // "/api/...", as the other computer serves it
    std::vector<std::pair<std::string, std::string>> headers{};
    std::string body{};                 // moved out only when the call goes out
    WhenOffline if_offline = WhenOffline::ask_anyway;
    WhenUnreachable if_unreachable = WhenUnreachable::away;
    int fails_from = 1000;              // a reply with this status or above counts as no reply
    std::optional<std::chrono::milliseconds> limit{};  // no reply within it counts as no reply
    // A 4xx reply: one sync, then one more try (the other computer may not know the agent or the
    // project yet).
    bool retry_after_sync = false;
    // Without `home`: the caller's blocking work in the trip that reads the chat's row (locate_chat).
    BesideChatRow read_beside{};
};

// What became of the call. Neither `reply` nor `away`: this computer serves the request.
struct ChatHomeOutcome {
    std::optional<Session> row;          // this computer's row of the chat, when it has one
    std::optional<std::string> home;     // the other computer that serves it
    std::optional<HttpResponse> reply;   // that computer's reply
    std::optional<AwayDetails> away;     // that computer is away
    bool served_here() const { return !reply && !away; }
};

// Passes the call on to the computer that serves the chat, by the call's rules; serves it here when
// this computer serves the chat. With WhenUnreachable::fail the reach failure is thrown as it is.
// `call` is taken by reference so that a request served here keeps its body.
boost::asio::awaitable<ChatHomeOutcome> forward_to_chat_home(std::shared_ptr<EngineState> engine,
                                                             std::shared_ptr<BlockingPool> blocking, ChatHomeCall& call);

// The reply of the computer `home` that made a new chat, read whole (what came before a read failure
// is the body; a status outside 100-999 reads as 200); the chat id in it is noted as living there.
boost::asio::awaitable<ReadReply> take_new_chat_reply(std::shared_ptr<EngineState> engine, BlockingPool& blocking,
                                                      std::string home, HttpResponse reply);

}  // namespace corvane
