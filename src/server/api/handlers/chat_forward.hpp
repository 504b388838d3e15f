// Passing a chat's requests on to the computer of the account that serves it, and the answers for
// when that computer is away. The rules of where a chat lives are core/chat/chat_home.hpp.
#pragma once
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <nlohmann/json_fwd.hpp>

#include "core/chat/chat_forward.hpp"
#include "core/common/http_client.hpp"
#include "server/api/http.hpp"

namespace corvane {

struct NodeContext;
struct EngineState;
struct NodeCall;

// 409 with the away details of the chat's computer `home` (`agent_slug`: the chat's agent, "" when
// this computer has no row for the chat).
http::asio::awaitable<http::Response> away_answer(std::shared_ptr<NodeContext> node, std::string home,
                                                  std::string agent_slug);

// Another computer's reply as this node's answer: its status and headers, the body streamed through
// as it arrives (forward_reply).
http::Response relay_reply(HttpResponse reply, const boost::asio::any_io_executor& executor);

// The one-call forwarder of interview mode: nothing when this computer serves the chat; else the
// away answer (the computer is not online in the account's list), 400 with the call's error, or the
// other computer's reply, whatever its status.
http::asio::awaitable<std::optional<http::Response>> call_chat_home(std::shared_ptr<NodeContext> node,
                                                                   std::string chat_id, std::string method,
                                                                   std::optional<nlohmann::json> body);

}  // namespace corvane
