// The projects API: an agent's projects listed, created, read, changed and deleted into Recently
// deleted, and their instructions read and written.
#pragma once
#include <memory>

#include "server/api/http.hpp"

namespace corvane {

struct NodeContext;

http::asio::awaitable<http::Response> list_projects_route(std::shared_ptr<NodeContext> node, http::Request& request);
http::asio::awaitable<http::Response> create_project_route(std::shared_ptr<NodeContext> node, http::Request& request);
http::asio::awaitable<http::Response> get_project(std::shared_ptr<NodeContext> node, http::Request& request);
http::asio::awaitable<http::Response> update_project(std::shared_ptr<NodeContext> node, http::Request& request);
http::asio::awaitable<http::Response> delete_project(std::shared_ptr<NodeContext> node, http::Request& request);
http::asio::awaitable<http::Response> get_project_instructions(std::shared_ptr<NodeContext> node, http::Request& request);
http::asio::awaitable<http::Response> set_project_instructions(std::shared_ptr<NodeContext> node, http::Request& request);

}  // namespace corvane
