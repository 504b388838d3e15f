// The account routes of signing in: GET /api/account (the account's state on this computer),
// GET /api/account/signup-mode, POST /api/account/signup-code, /signup, /login and /login-code.
// Each sends one operation to the account service without the account token; sign-up, sign-in and
// the second step then move the node into the account's folder and finish the sign-in there
// (core/account/sign_in.hpp). A failure answers 400 {"error"} with the service's or the step's text.
//
// The signed-in account's routes: approval of a sign-in from another device (GET /approval,
// POST /approval/target, /approval/email, /approval/code, /approval/decide, /approve-setting,
// GET /events), POST /unlock and /update (core/account/account_password.hpp), POST /logout and
// /logout-all (the token and keys forgotten, then a move to a guest folder when the node runs in an
// account's folder), /reset-request and /reset (unsigned, passed through), /local (settings kept
// only here) and /delete (the account deleted at the service and forgotten here, folder kept).
#pragma once
#include <memory>

#include "server/api/http.hpp"

namespace corvane {

struct NodeContext;

http::asio::awaitable<http::Response> get_account(std::shared_ptr<NodeContext> node, http::Request& request);
// POST /api/account/service: the account service this computer signs in at, from the address of the
// computer (or server) that hosts it; kept only when a service answers there, and only while signed out.
http::asio::awaitable<http::Response> set_account_service(std::shared_ptr<NodeContext> node, http::Request& request);
http::asio::awaitable<http::Response> get_signup_mode(std::shared_ptr<NodeContext> node, http::Request& request);
http::asio::awaitable<http::Response> send_signup_code(std::shared_ptr<NodeContext> node, http::Request& request);
http::asio::awaitable<http::Response> sign_up(std::shared_ptr<NodeContext> node, http::Request& request);
http::asio::awaitable<http::Response> log_in(std::shared_ptr<NodeContext> node, http::Request& request);
http::asio::awaitable<http::Response> log_in_with_code(std::shared_ptr<NodeContext> node, http::Request& request);

http::asio::awaitable<http::Response> get_approval(std::shared_ptr<NodeContext> node, http::Request& request);
http::asio::awaitable<http::Response> set_approval_target(std::shared_ptr<NodeContext> node, http::Request& request);
http::asio::awaitable<http::Response> send_approval_email(std::shared_ptr<NodeContext> node, http::Request& request);
http::asio::awaitable<http::Response> enter_approval_code(std::shared_ptr<NodeContext> node, http::Request& request);
http::asio::awaitable<http::Response> get_account_events(std::shared_ptr<NodeContext> node, http::Request& request);
http::asio::awaitable<http::Response> decide_approval(std::shared_ptr<NodeContext> node, http::Request& request);
http::asio::awaitable<http::Response> set_approve_setting(std::shared_ptr<NodeContext> node, http::Request& request);

http::asio::awaitable<http::Response> unlock_keys(std::shared_ptr<NodeContext> node, http::Request& request);
http::asio::awaitable<http::Response> change_account(std::shared_ptr<NodeContext> node, http::Request& request);

http::asio::awaitable<http::Response> log_out(std::shared_ptr<NodeContext> node, http::Request& request);
http::asio::awaitable<http::Response> log_out_everywhere(std::shared_ptr<NodeContext> node, http::Request& request);
http::asio::awaitable<http::Response> request_reset(std::shared_ptr<NodeContext> node, http::Request& request);
http::asio::awaitable<http::Response> reset_password(std::shared_ptr<NodeContext> node, http::Request& request);
http::asio::awaitable<http::Response> set_local_settings(std::shared_ptr<NodeContext> node, http::Request& request);
http::asio::awaitable<http::Response> delete_account(std::shared_ptr<NodeContext> node, http::Request& request);

}  // namespace corvane
