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
struct EngineState;
struct UpsertCalendar;

http::Answer list_calendars(std::shared_ptr<NodeContext> node, std::shared_ptr<EngineState> engine,
                            http::Request& request);
http::Answer save_calendar(std::shared_ptr<NodeContext> node, std::shared_ptr<EngineState> engine, UpsertCalendar body,
                           http::Request& request);
http::Answer delete_calendar(std::shared_ptr<NodeContext> node, std::shared_ptr<EngineState> engine,
                             http::Request& request);
http::Answer test_calendar(std::shared_ptr<NodeContext> node, std::shared_ptr<EngineState> engine,
                           http::Request& request);

}  // namespace corvane
