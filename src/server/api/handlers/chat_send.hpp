// Sending a message to a chat served here, with the agent's reply streamed back as server-sent
// events (POST /api/sessions/:id/send), stopping its turns, the person's answer to a waiting
// approval (POST /api/approvals/:id) and the list of waiting approvals (GET /api/approvals). A chat
// that another computer of the account serves is passed on to it.
#pragma once
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "server/api/http.hpp"

namespace corvane {

struct NodeContext;
struct EngineState;
struct SendBody;

// The computer that relayed a send: the node id of the request's checked signature (signed_caller,
// server/api/guard.hpp) when it holds only visible ASCII and tabs and is not this computer's own
// node id; else "". No header a caller writes names it: the road between computers carries none of
// the program's own headers, and the signature is the one proof of who sent the request.
std::string relaying_computer(const http::Request& request, std::string_view own_node_id);

http::Answer send_chat_message(std::shared_ptr<NodeContext> node, std::shared_ptr<EngineState> engine, SendBody body,
                               http::Request& request);
// GET /api/sessions/:id/live: whether the chat's agent is answering, what it wrote so far, the
// approvals its turns wait for (each as its approval event), and the chat's message count and newest
// message.
http::Answer chat_live_state(std::shared_ptr<NodeContext> node, std::shared_ptr<EngineState> engine,
                             http::Request& request);
// POST /api/sessions/:id/stop: the person's Stop. Every turn of the chat under way on the computer
// that serves it ends at its next wait (core/turn/turn_stop.hpp); {"ok": true, "stopped": <count>}.
http::Answer stop_chat_turns(std::shared_ptr<NodeContext> node, std::shared_ptr<EngineState> engine,
                             http::Request& request);
http::Answer answer_approval_request(std::shared_ptr<NodeContext> node, std::shared_ptr<EngineState> engine,
                                     http::Request& request);
// GET /api/approvals: every approval that waits on this computer, oldest first, each as its approval
// event with `session` (the chat's id), the chat's `title` and `agent` (empty when the chat is not in
// the store), `phone` (a phone chat) and `call` (the chat of a call: someone waits on the line).
http::Answer list_waiting_approvals(std::shared_ptr<NodeContext> node, std::shared_ptr<EngineState> engine,
                                    http::Request& request);

}  // namespace corvane
