// The calendar settings routes: list, save and remove the calendar connections (GET, POST
// /api/calendars, DELETE /api/calendars/:id) and check one (POST /api/calendars/:id/test).
//
// A CalDAV password goes to secrets.toml ("calendar_<id>_password") once the calendar passes its
// checks, before config.toml is written; the calendar keeps only the reference. A Google calendar
// gets its credential from Google sign-in. No answer holds a password. A CalDAV address must be
// https://, or http:// to this computer. The check reads the coming week of that one calendar and
// changes nothing.
#pragma once
#include <memory>

#include "server/api/http.hpp"

namespace corvane {

struct NodeContext;

http::asio::awaitable<http::Response> list_calendars(std::shared_ptr<NodeContext> node, http::Request& request);
http::asio::awaitable<http::Response> save_calendar(std::shared_ptr<NodeContext> node, http::Request& request);
http::asio::awaitable<http::Response> delete_calendar(std::shared_ptr<NodeContext> node, http::Request& request);
http::asio::awaitable<http::Response> test_calendar(std::shared_ptr<NodeContext> node, http::Request& request);

}  // namespace corvane
