// The account routes of the account's computers and devices and of its invitations and two-step
// sign-in. Every one is a signed-in call to the account service (core/account/service/account_client.hpp);
// the service's answer is passed through as it came, and a failure answers 400 {"error"} with the
// service's or the client's text (for the invitations and two-step sign-in, a refusal of the service
// keeps its 4xx status but a 401: account_pass_through).
//
// GET /api/account/devices adds to each listed device the text of how this computer last reached it
// (`reach`); GET /api/account/nodes and POST /api/account/devices/rename keep this computer's name
// and the computer providers' labels in step; POST /api/account/nodes/use-models adds or removes the
// provider of another computer's models and sends nothing. The authenticator key and the recovery
// codes pass through in memory only.
#pragma once
#include <memory>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "server/api/http.hpp"

namespace corvane {

struct NodeContext;
struct EngineState;
struct DeviceId;
struct DeviceRename;
struct NodeForget;
struct TotpBody;

// One signed-in operation of the account service, answered as the service gave it: its answer, or
// its refusal's text with the refusal's 4xx status but a 401 (account_call_passed_on).
http::Answer account_pass_through(const std::shared_ptr<NodeContext>& node, std::string op,
                                  nlohmann::json body);

http::Answer get_account_devices(std::shared_ptr<NodeContext> node, std::shared_ptr<EngineState> engine,
                                 http::Request& request);
http::Answer rename_account_device(std::shared_ptr<NodeContext> node, std::shared_ptr<EngineState> engine,
                                   DeviceRename body, http::Request& request);
http::Answer sign_out_account_device(std::shared_ptr<NodeContext> node, std::shared_ptr<EngineState> engine,
                                     DeviceId body, http::Request& request);
http::Answer get_account_nodes(std::shared_ptr<NodeContext> node, std::shared_ptr<EngineState> engine,
                               http::Request& request);
http::Answer forget_account_node(std::shared_ptr<NodeContext> node, std::shared_ptr<EngineState> engine,
                                 NodeForget body, http::Request& request);
http::Answer use_account_node_models(std::shared_ptr<NodeContext> node, std::shared_ptr<EngineState> engine,
                                     http::Request& request);

http::Answer get_account_invites(std::shared_ptr<NodeContext> node, http::Request& request);
http::Answer create_account_invite(std::shared_ptr<NodeContext> node, http::Request& request);
http::Answer get_account_totp(std::shared_ptr<NodeContext> node, http::Request& request);
http::Answer begin_account_totp(std::shared_ptr<NodeContext> node, std::shared_ptr<EngineState> engine, TotpBody body,
                                http::Request& request);
http::Answer confirm_account_totp(std::shared_ptr<NodeContext> node, std::shared_ptr<EngineState> engine, TotpBody body,
                                  http::Request& request);
http::Answer disable_account_totp(std::shared_ptr<NodeContext> node, std::shared_ptr<EngineState> engine, TotpBody body,
                                  http::Request& request);

}  // namespace corvane
