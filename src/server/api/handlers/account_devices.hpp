// The account routes of the account's computers and devices and of its invitations and two-step
// sign-in. Every one is a signed-in call to the account service (core/account/account_client.hpp);
// the service's answer is passed through as it came, and a failure answers 400 {"error"} with the
// service's or the client's text.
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

// One signed-in operation of the account service, answered as the service gave it.
http::asio::awaitable<http::Response> account_pass_through(const std::shared_ptr<NodeContext>& node, std::string op,
                                                           nlohmann::json body);

http::asio::awaitable<http::Response> get_account_devices(std::shared_ptr<NodeContext> node, http::Request& request);
http::asio::awaitable<http::Response> rename_account_device(std::shared_ptr<NodeContext> node, http::Request& request);
http::asio::awaitable<http::Response> sign_out_account_device(std::shared_ptr<NodeContext> node,
                                                              http::Request& request);
http::asio::awaitable<http::Response> get_account_nodes(std::shared_ptr<NodeContext> node, http::Request& request);
http::asio::awaitable<http::Response> forget_account_node(std::shared_ptr<NodeContext> node, http::Request& request);
http::asio::awaitable<http::Response> use_account_node_models(std::shared_ptr<NodeContext> node,
                                                              http::Request& request);

http::asio::awaitable<http::Response> get_account_invites(std::shared_ptr<NodeContext> node, http::Request& request);
http::asio::awaitable<http::Response> create_account_invite(std::shared_ptr<NodeContext> node, http::Request& request);
http::asio::awaitable<http::Response> get_account_totp(std::shared_ptr<NodeContext> node, http::Request& request);
http::asio::awaitable<http::Response> begin_account_totp(std::shared_ptr<NodeContext> node, http::Request& request);
http::asio::awaitable<http::Response> confirm_account_totp(std::shared_ptr<NodeContext> node, http::Request& request);
http::asio::awaitable<http::Response> disable_account_totp(std::shared_ptr<NodeContext> node, http::Request& request);

}  // namespace corvane
