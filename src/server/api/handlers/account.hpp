// The account routes of signing in: GET /api/account (the account's state on this computer),
// GET /api/account/signup-mode, POST /api/account/signup-code, /signup, /login and /login-code.
// Each sends one operation to the account service without the account token; sign-up, sign-in and
// the second step then move the node into the account's folder and finish the sign-in there
// (core/account/sign_in.hpp). A failure answers 400 {"error"} with the service's or the step's text.
#pragma once
#include <memory>

#include "server/api/http.hpp"

namespace corvane {

struct NodeContext;

http::asio::awaitable<http::Response> get_account(std::shared_ptr<NodeContext> node, http::Request& request);
http::asio::awaitable<http::Response> get_signup_mode(std::shared_ptr<NodeContext> node, http::Request& request);
http::asio::awaitable<http::Response> send_signup_code(std::shared_ptr<NodeContext> node, http::Request& request);
http::asio::awaitable<http::Response> sign_up(std::shared_ptr<NodeContext> node, http::Request& request);
http::asio::awaitable<http::Response> log_in(std::shared_ptr<NodeContext> node, http::Request& request);
http::asio::awaitable<http::Response> log_in_with_code(std::shared_ptr<NodeContext> node, http::Request& request);

}  // namespace corvane
