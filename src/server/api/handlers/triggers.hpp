// The automation routes: list, save, remove and start an automation by hand (GET, POST
// /api/triggers, DELETE /api/triggers/:id, POST /api/triggers/:id/fire), and the web-call address
// of "webhook" automations (POST /api/hooks/:id).
//
// A saved web-call token goes to secrets.toml as "hook_<id>_token" before config.toml is written,
// and the automation keeps the reference; the list shows tokens only as references. A web call
// saved without a token gets one of 128 random bits, told once in the answer ({"ok", "token"}); a
// given one shorter than 16 characters is refused. Starting and web calls hand the run to a task of
// its own and answer at once. A web call is refused with an empty 401 both when no enabled
// "webhook" automation has the id and when it does not present the stored token (compared in
// constant time), before its body is read; after repeated refusals of an id its calls are turned
// away with an empty 429 and "retry-after" for a while (core/connectors/hook_calls.hpp). A call with
// the right token while kHookRunsAtOnce runs of its automation go on is answered 429 with the
// error kHookBusy and starts nothing (core/connectors/hook_runs.hpp). The token is never logged.
#pragma once
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "server/api/http.hpp"

namespace corvane {

struct NodeContext;
struct EngineState;
struct TriggerConfig;
class HookRefusals;
class HookRuns;

// The token a web call presents: the rest of an "Authorization" value of printable ASCII and tabs
// that begins with "Bearer " (exactly so), else the query's "token" parameter, else empty.
std::string presented_hook_token(std::optional<std::string_view> authorization, std::string_view query);

http::Answer list_triggers(std::shared_ptr<NodeContext> node, std::shared_ptr<EngineState> engine,
                           http::Request& request);
http::Answer save_trigger(std::shared_ptr<NodeContext> node, std::shared_ptr<EngineState> engine, TriggerConfig body,
                          http::Request& request);
http::Answer delete_trigger(std::shared_ptr<NodeContext> node, http::Request& request);
http::Answer fire_trigger(std::shared_ptr<NodeContext> node, std::shared_ptr<EngineState> engine,
                          http::Request& request);
// Its route leaves the body to it (RouteOptions::body_read_by_handler).
http::Answer receive_hook(std::shared_ptr<NodeContext> node, std::shared_ptr<HookRefusals> refusals,
                          std::shared_ptr<HookRuns> runs, http::Request& request);

}  // namespace corvane
