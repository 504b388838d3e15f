// Importing a team folder: its agents scanned, the sub-folders it passes over explained, a starter
// folder written, and the chosen agents imported.
#pragma once
#include <memory>

#include "server/api/http.hpp"

namespace corvane {

struct NodeContext;

http::asio::awaitable<http::Response> scan_team(std::shared_ptr<NodeContext> node, http::Request& request);
http::asio::awaitable<http::Response> skipped_team_folders(std::shared_ptr<NodeContext> node, http::Request& request);
http::asio::awaitable<http::Response> make_starter(std::shared_ptr<NodeContext> node, http::Request& request);
http::asio::awaitable<http::Response> import_team(std::shared_ptr<NodeContext> node, http::Request& request);

}  // namespace corvane
