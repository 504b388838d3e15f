// The automation routes: list, save, remove and start an automation by hand (GET, POST
// /api/triggers, DELETE /api/triggers/:id, POST /api/triggers/:id/fire), and the web-call address
// of "webhook" automations (POST /api/hooks/:id).
//
// A saved web-call token goes to secrets.toml as "hook_<id>_token" before config.toml is written,
// and the automation keeps the reference; the list shows tokens only as references. Starting and
// web calls hand the run to a task of its own and answer at once. A web call is refused with an
// empty 404 when no enabled "webhook" automation has the id, and an empty 401 unless it presents
// the stored token (compared in constant time); the token is never logged.
#pragma once
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "server/api/http.hpp"

namespace corvane {

struct NodeContext;

// The token a web call presents: the rest of an "Authorization" value of printable ASCII and tabs
// that begins with "Bearer " (exactly so), else the query's "token" parameter, else empty.
std::string presented_hook_token(std::optional<std::string_view> authorization, std::string_view query);

http::asio::awaitable<http::Response> list_triggers(std::shared_ptr<NodeContext> node, http::Request& request);
http::asio::awaitable<http::Response> save_trigger(std::shared_ptr<NodeContext> node, http::Request& request);
http::asio::awaitable<http::Response> delete_trigger(std::shared_ptr<NodeContext> node, http::Request& request);
http::asio::awaitable<http::Response> fire_trigger(std::shared_ptr<NodeContext> node, http::Request& request);
http::asio::awaitable<http::Response> receive_hook(std::shared_ptr<NodeContext> node, http::Request& request);

}  // namespace corvane
