// Passing a chat's requests on to the computer of the account that serves it (core/chat/chat_home.hpp
// says which one that is). What reaches the other computer and what comes back is decided here; the
// routes only turn the outcome into their answer.
#pragma once
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json_fwd.hpp>

#include "core/account/account_nodes.hpp"
#include "core/common/http_client.hpp"

namespace corvane {

struct EngineState;

// The other computer's reply to one call; nothing when it cannot be reached.
boost::asio::awaitable<std::optional<HttpResponse>> try_reach_node(std::shared_ptr<EngineState> engine, NodeCall call);

// The body of a reply read whole.
struct ReadReply {
    int status = 0;
    std::string body;
};
boost::asio::awaitable<ReadReply> read_reply(HttpResponse reply);

// The messages as the chat's own computer `home` has them; nothing (with a warning) when it does not
// answer with a list within 8 seconds.
boost::asio::awaitable<std::optional<nlohmann::json>> messages_from_chat_computer(std::shared_ptr<EngineState> engine,
                                                                                  std::string home, std::string chat_id);

}  // namespace corvane
