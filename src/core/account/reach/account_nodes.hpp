// The account's other computers as the node sees them: which are online, what they are called,
// which is a phone, which models they offer, the account's status on this device, and one call of
// another computer's node API.
//
// The real form (account_computer_nodes) answers from the account's computer list
// (core/account/service/account_computers.hpp); the node start puts it in place of the built-in form that a
// new engine state holds, which knows no other computer and is not signed in: none is online, every
// one is called "your computer", none is a phone, the computer lists cannot be had, and reaching one
// fails. Tests give a node a form of their own, which the node start keeps.
#pragma once
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json_fwd.hpp>

#include "core/common/http_client.hpp"

namespace corvane {

// The name a computer goes by when the account's list has none for it: kUnnamedComputer
// (core/account/service/account_computers.hpp).

// One call of another computer's node API.
struct NodeCall {
    std::string node_id;
    std::string method;
    std::string path;  // "/api/...", with its query when it has one
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
};

// One of the account's other computers whose wrapped copy of the account key is stored.
struct EngineState;

struct PeerNode {
    std::string node_id;
    std::string name;
    std::vector<std::string> addresses;
    bool operator==(const PeerNode&) const = default;
};

class AccountNodes {
public:
    virtual ~AccountNodes() = default;

    // Whether the account's computer list (a copy at most 60 seconds old) holds the node and marks it
    // online. Never throws.
    virtual boost::asio::awaitable<bool> is_account_node(std::string node_id) = 0;
    // The node's name in that list; kUnnamedComputer when the list has no name for it. Never throws.
    virtual boost::asio::awaitable<std::string> account_node_names(std::string node_id) = 0;
    // Whether the account service lists the node as a phone (asked afresh); false on any failure.
    virtual boost::asio::awaitable<bool> node_is_phone(std::string node_id) = 0;
    // Whether the last list of the account's computers marked the node as a phone. Never throws.
    virtual bool is_phone_node(const std::string& node_id) = 0;
    // The account's computers other than this one that hold a wrapped key (a copy of the list at most
    // 60 seconds old). Throws Error when the list cannot be had: no account token is stored, or
    // "locked" with 423 when this device does not hold the account's key.
    virtual boost::asio::awaitable<std::vector<PeerNode>> list_peer_nodes() = 0;
    // The account service's list of the account's computers: {"nodes": [{"node_id", "name", "kind",
    // "wrapped_key", "addresses", "online"}, ...]}. Throws Error when the service cannot be asked.
    virtual boost::asio::awaitable<nlohmann::json> list_account_nodes() = 0;
    // The account's status on this device as GET /api/account answers it; read here: `signed_in`,
    // `pending` (waiting for approval on another device) and `linked` (the account password was
    // entered here once). Never throws.
    virtual boost::asio::awaitable<nlohmann::json> check_signed_out_elsewhere() = 0;
    // Drops the copy of the computer list and the remembered way of reaching each computer, so that
    // both are looked up again.
    virtual void forget_peer_reach_caches() = 0;
    // The models of the account's other computers (core/account/reach/models_elsewhere.hpp): the cached
    // list while it is fresh, else a new gathering's. Each is an object with at least "key" (a model
    // key naming its computer, ending in "<provider>/<model>") and "node" (the computer's node id).
    // Never throws: what cannot be listed is left out.
    virtual boost::asio::awaitable<std::vector<nlohmann::json>> list_models_elsewhere(std::shared_ptr<EngineState> engine);
    // Calls the other computer's node API, within its own deadline; gives its reply with the body
    // still to be read. Throws Error with a text when the computer cannot be reached: "locked" with
    // 423 when this device does not hold the account's key.
    virtual boost::asio::awaitable<HttpResponse> reach_node(NodeCall call) = 0;
};

// The form that knows no other computer.
std::shared_ptr<AccountNodes> builtin_account_nodes();
// Whether `nodes` is that form (a state no one has given another form yet).
bool is_builtin_account_nodes(const AccountNodes& nodes);

class BlockingPool;

// What the real form takes from the account modules beside the computer list; an empty one answers
// as the built-in form does.
struct AccountNodesSeams {
    // The account's status on this device as GET /api/account answers it.
    std::function<boost::asio::awaitable<nlohmann::json>(std::shared_ptr<EngineState>)> account_status;
    // One call of another computer's node API, directly or through the relay; the body a stream.
    std::function<boost::asio::awaitable<HttpResponse>(std::shared_ptr<EngineState>, NodeCall)> reach_node;
};

// The real form for one engine state (held weakly: the state holds the form): is_account_node is
// is_node_online, account_node_names account_node_name, node_is_phone asks is_phone_entry of a new
// listing, is_phone_node reads the node kinds, list_peer_nodes throws Error("not signed in to an
// account") where the list cannot be had, forget_peer_reach_caches is forget_account_computers.
// Calls made after the state is gone answer as the built-in form.
std::shared_ptr<AccountNodes> account_computer_nodes(std::weak_ptr<EngineState> engine,
                                                     std::shared_ptr<BlockingPool> blocking,
                                                     AccountNodesSeams seams = {});

}  // namespace corvane
