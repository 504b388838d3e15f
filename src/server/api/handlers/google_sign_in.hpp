// The Google sign-in routes: the OAuth client (GET, POST /api/oauth/google/config), starting a
// sign-in for a saved mailbox (POST /api/oauth/google/start) or calendar (POST
// /api/calendars/:id/google-start), and Google's redirect back (GET /api/oauth/google/callback),
// which the access guard lets through without a key and which answers a small HTML page.
//
// The client secret is never part of an answer. The redirect address carries the port this node is
// bound to. Every value put into the page is HTML-escaped.
#pragma once
#include <memory>
#include <string>
#include <string_view>

#include "server/api/http.hpp"

namespace corvane {

struct NodeContext;
struct EngineState;
struct GoogleCfgBody;
struct GoogleStartBody;

// The callback's page: title and message (each escaped; `message_markup` goes in as it stands).
std::string sign_in_page(std::string_view title, std::string_view message_markup);

http::Answer get_google_config(std::shared_ptr<NodeContext> node, std::shared_ptr<EngineState> engine,
                               http::Request& request);
http::Answer save_google_config(std::shared_ptr<NodeContext> node, std::shared_ptr<EngineState> engine,
                                GoogleCfgBody body, http::Request& request);
http::Answer start_google_sign_in(std::shared_ptr<NodeContext> node, std::shared_ptr<EngineState> engine,
                                  GoogleStartBody body, http::Request& request);
http::Answer start_calendar_google_sign_in(std::shared_ptr<NodeContext> node,
                                           http::Request& request);
http::Answer google_sign_in_callback(std::shared_ptr<NodeContext> node, http::Request& request);

}  // namespace corvane
