// Sending a message to a chat served here, with the agent's reply streamed back as server-sent
// events (POST /api/sessions/:id/send), stopping its turns, and the person's answer to a waiting
// approval (POST /api/approvals/:id). A chat that another computer of the account serves is passed on to it.
#pragma once
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "server/api/http.hpp"

namespace corvane {

struct NodeContext;

// The computer that relayed a send: the node id of the request's checked signature (signed_caller,
// server/api/guard.hpp) when it holds only visible ASCII and tabs and is not this computer's own
// node id; else "". No header a caller writes names it: the road between computers carries none of
// the program's own headers, and the signature is the one proof of who sent the request.
std::string relaying_computer(const http::Request& request, std::string_view own_node_id);

http::asio::awaitable<http::Response> send_chat_message(std::shared_ptr<NodeContext> node, http::Request& request);
// GET /api/sessions/:id/live: whether the chat's agent is answering, what it wrote so far, the
// approvals its turns wait for (each as its approval event), and the chat's message count and newest
// message.
http::asio::awaitable<http::Response> chat_live_state(std::shared_ptr<NodeContext> node, http::Request& request);
// POST /api/sessions/:id/stop: the person's Stop. Every turn of the chat under way on the computer
// that serves it ends at its next wait (core/turn/turn_stop.hpp); {"ok": true, "stopped": <count>}.
http::asio::awaitable<http::Response> stop_chat_turns(std::shared_ptr<NodeContext> node, http::Request& request);
http::asio::awaitable<http::Response> answer_approval_request(std::shared_ptr<NodeContext> node, http::Request& request);

}  // namespace corvane
