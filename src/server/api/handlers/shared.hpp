// The shared-chat routes: GET /api/shared (the account's shared chats as the page lists them), GET
// /api/shared/messages (one chat's messages opened here), POST /api/shared/send (the person's message,
// then optionally one of their agents answering), /from-session and /add (sharing a local chat,
// adding people), /remove (a member out, with a new chat key for those who stay) and /delete (a
// message deleted for everyone, or hidden here). Failures answer 400 {"error"} with their text.
#pragma once
#include <memory>

#include "server/api/http.hpp"

namespace corvane {

struct NodeContext;

http::asio::awaitable<http::Response> get_shared_chats(std::shared_ptr<NodeContext> node, http::Request& request);
http::asio::awaitable<http::Response> get_shared_messages(std::shared_ptr<NodeContext> node, http::Request& request);
http::asio::awaitable<http::Response> send_shared_message(std::shared_ptr<NodeContext> node, http::Request& request);
http::asio::awaitable<http::Response> share_chat_from_session(std::shared_ptr<NodeContext> node, http::Request& request);
http::asio::awaitable<http::Response> add_shared_chat_people(std::shared_ptr<NodeContext> node, http::Request& request);
http::asio::awaitable<http::Response> remove_shared_chat_member(std::shared_ptr<NodeContext> node,
                                                                http::Request& request);
http::asio::awaitable<http::Response> delete_shared_chat_message(std::shared_ptr<NodeContext> node,
                                                                 http::Request& request);

}  // namespace corvane
