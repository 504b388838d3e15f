// The people routes: GET /api/people (the account service's people list with this computer's
// safety-code marks), the four invitation operations passed through to the account service, and
// GET/POST /api/people/verify (the safety code to read out, and the check of the one read out by the
// other person). Failures answer 400 {"error"} with the failure's text.
#pragma once
#include <memory>

#include "server/api/http.hpp"

namespace corvane {

struct NodeContext;

http::asio::awaitable<http::Response> get_people(std::shared_ptr<NodeContext> node, http::Request& request);
http::asio::awaitable<http::Response> invite_person(std::shared_ptr<NodeContext> node, http::Request& request);
http::asio::awaitable<http::Response> answer_invitation(std::shared_ptr<NodeContext> node, http::Request& request);
http::asio::awaitable<http::Response> remove_person(std::shared_ptr<NodeContext> node, http::Request& request);
http::asio::awaitable<http::Response> set_people_handle(std::shared_ptr<NodeContext> node, http::Request& request);
http::asio::awaitable<http::Response> get_people_code(std::shared_ptr<NodeContext> node, http::Request& request);
http::asio::awaitable<http::Response> verify_people_code(std::shared_ptr<NodeContext> node, http::Request& request);

}  // namespace corvane
