// The account's other computers as the chat routes see them: which are online, what they are
// called, which is a phone, which models they offer, and one call of another computer's node API.
//
// The account service client fills this in with the real computer list and transport; until then
// the node works with the built-in form, which knows no other computer: none is online, every one
// is called "your computer", none is a phone, none offers a model, and reaching one fails. Tests
// give a node a form of their own.
#pragma once
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json_fwd.hpp>

#include "core/common/http_client.hpp"

namespace corvane {

// The name a computer goes by when the account's list has none for it.
inline constexpr const char* kUnnamedComputer = "your computer";

// One call of another computer's node API.
struct NodeCall {
    std::string node_id;
    std::string method;
    std::string path;  // "/api/...", with its query when it has one
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
};

// One of the account's other computers whose wrapped copy of the account key is stored.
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
    // The account's computers other than this one that hold a wrapped key (a copy of the list at most
    // 60 seconds old). Never throws: a list that cannot be had is empty.
    virtual boost::asio::awaitable<std::vector<PeerNode>> list_peer_nodes() = 0;
    // The models of the account's other computers, each an object with at least "key" (a model key
    // naming its computer, ending in "<provider>/<model>") and "node" (the computer's node id).
    // Never throws: what cannot be listed is left out.
    virtual boost::asio::awaitable<std::vector<nlohmann::json>> list_models_elsewhere() = 0;
    // Calls the other computer's node API, within its own deadline; gives its reply with the body
    // still to be read. Throws Error with a text when the computer cannot be reached.
    virtual boost::asio::awaitable<HttpResponse> reach_node(NodeCall call) = 0;
};

// The form that knows no other computer.
std::shared_ptr<AccountNodes> builtin_account_nodes();

}  // namespace corvane
