// The chat routes: the chat list, a chat's row and messages, creating, renaming, re-modelling,
// moving and deleting a chat, whose files it works on, and its ratings. Routes that a chat's own
// computer must answer are passed on to it (core/chat/chat_home.hpp).
#pragma once
#include <memory>

#include "server/api/http.hpp"

namespace corvane {

struct NodeContext;

http::asio::awaitable<http::Response> get_chats(std::shared_ptr<NodeContext> node, http::Request& request);
http::asio::awaitable<http::Response> get_chat(std::shared_ptr<NodeContext> node, http::Request& request);
http::asio::awaitable<http::Response> get_chat_messages(std::shared_ptr<NodeContext> node, http::Request& request);
http::asio::awaitable<http::Response> create_chat(std::shared_ptr<NodeContext> node, http::Request& request);
http::asio::awaitable<http::Response> switch_chat_model(std::shared_ptr<NodeContext> node, http::Request& request);
http::asio::awaitable<http::Response> rename_chat(std::shared_ptr<NodeContext> node, http::Request& request);
http::asio::awaitable<http::Response> move_chat(std::shared_ptr<NodeContext> node, http::Request& request);
http::asio::awaitable<http::Response> delete_chat(std::shared_ptr<NodeContext> node, http::Request& request);
http::asio::awaitable<http::Response> get_files_on(std::shared_ptr<NodeContext> node, http::Request& request);
http::asio::awaitable<http::Response> set_files_on(std::shared_ptr<NodeContext> node, http::Request& request);
http::asio::awaitable<http::Response> get_chat_ratings(std::shared_ptr<NodeContext> node, http::Request& request);

}  // namespace corvane
