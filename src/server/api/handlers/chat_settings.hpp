// How full a chat is and its compaction on request, its invited agents, and its interview mode
// (which the computer that serves the chat keeps).
#pragma once
#include <memory>

#include "server/api/http.hpp"

namespace corvane {

struct NodeContext;

http::asio::awaitable<http::Response> get_chat_context(std::shared_ptr<NodeContext> node, http::Request& request);
http::asio::awaitable<http::Response> compact_chat_route(std::shared_ptr<NodeContext> node, http::Request& request);
http::asio::awaitable<http::Response> get_participants(std::shared_ptr<NodeContext> node, http::Request& request);
http::asio::awaitable<http::Response> set_participants(std::shared_ptr<NodeContext> node, http::Request& request);
http::asio::awaitable<http::Response> get_interview(std::shared_ptr<NodeContext> node, http::Request& request);
http::asio::awaitable<http::Response> set_interview(std::shared_ptr<NodeContext> node, http::Request& request);

}  // namespace corvane
