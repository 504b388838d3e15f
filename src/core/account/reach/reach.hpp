// Reaching another computer of the account: one call of its node API, tried directly at each of its
// listed addresses first and, when none answers, through the account service's relay tunnel. The
// reply's body is a stream either way (a chat reply's events pass through as they come), and each
// call records how the computer was reached as its reach text.
//
// A direct call is signed (x-cvn-node, x-cvn-ts, x-cvn-sig, keyed by the target's access key: the
// key itself never travels) and is taken only with a good x-cvn-reply, so that another host at the
// same private address is passed over. The caller's own authorization, cookie and x-cvn-* headers
// never leave this computer. A relayed call carries the same signature inside its headers.
//
// The computer cache is changed only for a moment at a time, never held across a network wait.
#pragma once
#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/account/reach/account_nodes.hpp"
#include "core/common/http_client.hpp"

namespace corvane {

class BlockingPool;
struct EngineState;

// The answer of another computer: status, its content-type, cache-control and content-disposition,
// and its body as a stream that lives on after the call has returned.
using NodeReply = HttpResponse;

inline constexpr const char* kNotInterfaceCall = "not an interface call";
inline constexpr const char* kReachedThroughRelay = "reached through the web host (not directly on the network)";
// How long direct calls to a computer are left out after all its addresses failed.
inline constexpr std::chrono::seconds kDirectPause{120};

// Whether reach_node takes the path: "/api/..." but not "/api/via/...".
bool is_interface_call_path(std::string_view path);

// The headers of the caller that go to the other computer: all but authorization, cookie and
// x-cvn-* (names compared ignoring case).
std::vector<std::pair<std::string, std::string>> headers_for_other_computer(
    const std::vector<std::pair<std::string, std::string>>& headers);

// Calls the computer `call.node_id` of the account. Throws Error with a text for a person:
// kNotInterfaceCall, find_account_node's or account_post's text unchanged, or the not-connected,
// refused or did-not-answer texts.
boost::asio::awaitable<NodeReply> reach_node(std::shared_ptr<EngineState> engine,
                                             std::shared_ptr<BlockingPool> blocking, NodeCall call);

}  // namespace corvane
