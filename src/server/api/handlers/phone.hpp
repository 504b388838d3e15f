// The phone line's routes: GET and POST /api/phone/config (the settings, the carrier key, the
// addresses the carrier posts its events to, whether the line is ready, the agents to choose from),
// GET /api/phone/status (the activity log), POST /api/phone/call and /api/phone/sms (a call or a
// text through the carrier) and POST /api/phone/events (the carrier's events, straight to this
// computer).
//
// Calls and texts pass the outgoing-line checks (core/phone/phone_line.hpp) before the carrier is
// asked. The events route is let through the access guard without an access key; it checks the
// events key and the carrier's signature itself (core/phone/phone_events.hpp) and answers every
// refusal with 401 and an empty body, starting nothing.
#pragma once
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "server/api/http.hpp"

namespace corvane {

struct NodeContext;
struct EngineState;
struct CallBody;
struct PhoneBody;
struct SmsBody;
class ReplayCache;

// The addresses at which the carrier can post events straight to this computer, in the order of
// `self_addresses` (this computer's own "<address>:<port>" texts): one
// "http://<address>/api/phone/events?key=<key>" for each bracketed IPv6 address; the others are left out.
std::vector<std::string> phone_event_urls(const std::vector<std::string>& self_addresses, std::string_view key);

http::Answer get_phone_config(std::shared_ptr<NodeContext> node, std::shared_ptr<EngineState> engine,
                              http::Request& request);
http::Answer set_phone_config(std::shared_ptr<NodeContext> node, std::shared_ptr<EngineState> engine, PhoneBody body,
                              http::Request& request);
http::Answer get_phone_status(std::shared_ptr<NodeContext> node, std::shared_ptr<EngineState> engine,
                              http::Request& request);
http::Answer place_phone_call(std::shared_ptr<NodeContext> node, std::shared_ptr<EngineState> engine, CallBody body,
                              http::Request& request);
http::Answer send_phone_text(std::shared_ptr<NodeContext> node, std::shared_ptr<EngineState> engine, SmsBody body,
                             http::Request& request);
// `seen` holds the signatures of the events taken in the last 300 s.
http::Answer receive_phone_event(std::shared_ptr<NodeContext> node,
                                 std::shared_ptr<ReplayCache> seen, http::Request& request);

}  // namespace corvane
