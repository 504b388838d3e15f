// The account routes of signing in: GET /api/account (the account's state on this computer),
// GET /api/account/signup-mode, POST /api/account/signup-code, /signup, /login and /login-code.
// Each sends one operation to the account service without the account token; sign-up, sign-in and
// the second step then move the node into the account's folder and finish the sign-in there
// (core/account/sign_in/sign_in.hpp). A failure answers 400 {"error"} with the service's or the step's text.
//
// The signed-in account's routes: approval of a sign-in from another device (GET /approval,
// POST /approval/target, /approval/email, /approval/code, /approval/decide, /approve-setting,
// GET /events), POST /unlock and /update (core/account/sign_in/account_password.hpp), POST /logout and
// /logout-all (the token and keys forgotten, then a move to a guest folder when the node runs in an
// account's folder), /reset-request and /reset (unsigned, passed through), /local (settings kept
// only here) and /delete (the account deleted at the service and forgotten here, folder kept).
#pragma once
#include <memory>

#include "server/api/http.hpp"

namespace corvane {

struct NodeContext;
struct EngineState;
struct Code;
struct Decide;
struct DeleteBody;
struct DeviceId;
struct LocalBody;
struct LoginBody;
struct LoginCodeBody;
struct OnOff;
struct ResetBody;
struct ResetReq;
struct ServiceAddress;
struct SignupBody;
struct SignupCodeBody;
struct Unlock;

http::Answer get_account(std::shared_ptr<NodeContext> node, std::shared_ptr<EngineState> engine,
                         http::Request& request);
// POST /api/account/service: the account service this computer signs in at, from the address of the
// computer (or server) that hosts it; kept only when a service answers there, and only while signed out.
http::Answer set_account_service(std::shared_ptr<NodeContext> node, std::shared_ptr<EngineState> engine,
                                 ServiceAddress body, http::Request& request);
http::Answer get_signup_mode(std::shared_ptr<NodeContext> node, http::Request& request);
http::Answer send_signup_code(std::shared_ptr<NodeContext> node, std::shared_ptr<EngineState> engine,
                              SignupCodeBody body, http::Request& request);
http::Answer sign_up(std::shared_ptr<NodeContext> node, std::shared_ptr<EngineState> engine, SignupBody body,
                     http::Request& request);
http::Answer log_in(std::shared_ptr<NodeContext> node, std::shared_ptr<EngineState> engine, LoginBody body,
                    http::Request& request);
http::Answer log_in_with_code(std::shared_ptr<NodeContext> node, std::shared_ptr<EngineState> engine,
                              LoginCodeBody body, http::Request& request);

http::Answer get_approval(std::shared_ptr<NodeContext> node, http::Request& request);
http::Answer set_approval_target(std::shared_ptr<NodeContext> node, std::shared_ptr<EngineState> engine, DeviceId body,
                                 http::Request& request);
http::Answer send_approval_email(std::shared_ptr<NodeContext> node, http::Request& request);
http::Answer enter_approval_code(std::shared_ptr<NodeContext> node, std::shared_ptr<EngineState> engine, Code body,
                                 http::Request& request);
http::Answer get_account_events(std::shared_ptr<NodeContext> node, std::shared_ptr<EngineState> engine,
                                http::Request& request);
http::Answer decide_approval(std::shared_ptr<NodeContext> node, std::shared_ptr<EngineState> engine, Decide body,
                             http::Request& request);
http::Answer set_approve_setting(std::shared_ptr<NodeContext> node, std::shared_ptr<EngineState> engine, OnOff body,
                                 http::Request& request);

http::Answer unlock_keys(std::shared_ptr<NodeContext> node, std::shared_ptr<EngineState> engine, Unlock body,
                         http::Request& request);
http::Answer change_account(std::shared_ptr<NodeContext> node, std::shared_ptr<EngineState> engine,
                            http::Request& request);

http::Answer log_out(std::shared_ptr<NodeContext> node, std::shared_ptr<EngineState> engine, http::Request& request);
http::Answer log_out_everywhere(std::shared_ptr<NodeContext> node, http::Request& request);
http::Answer request_reset(std::shared_ptr<NodeContext> node, std::shared_ptr<EngineState> engine, ResetReq body,
                           http::Request& request);
http::Answer reset_password(std::shared_ptr<NodeContext> node, std::shared_ptr<EngineState> engine, ResetBody body,
                            http::Request& request);
http::Answer set_local_settings(std::shared_ptr<NodeContext> node, std::shared_ptr<EngineState> engine, LocalBody body,
                                http::Request& request);
http::Answer delete_account(std::shared_ptr<NodeContext> node, std::shared_ptr<EngineState> engine, DeleteBody body,
                            http::Request& request);

}  // namespace corvane
