// Calls through another computer: ANY /api/via/:node/*rest makes the same call of the node API of
// another computer of the account (AccountNodes::reach_node) and answers with what it answered.
//
// The forwarded path is the request's own text after the node segment, still percent-encoded, so a
// path that could name something else once decoded (a "." or ".." segment, raw or encoded, or an
// encoded "/") is refused and nothing is sent. Only content-type and accept go along. The other
// computer's answer is read whole (up to kViaBodyLimit) and given back in one piece with its status
// and headers, but not its hop-by-hop ones: this node frames its own answer.
#pragma once
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "server/api/http.hpp"

namespace corvane {

struct NodeContext;
struct EngineState;

inline constexpr const char* kNotAnInterfaceCall = "not an interface call";

// The most bytes a call through another computer carries either way: the request's body, and the
// other computer's answer, which is held whole (a larger one is a 502).
inline constexpr std::size_t kViaBodyLimit = 64 * 1024 * 1024;

// The path to call on the other computer for a request path under "/api/via/<node>" and its query:
// "/" and what follows the node segment, then "?" and the query when there is one. Nothing when it
// holds a "." or ".." segment (also percent-encoded, either case) or an encoded "/".
std::optional<std::string> via_forwarded_path(std::string_view request_path, std::string_view query);

// Whether a header of the other computer's answer stays behind: connection, keep-alive,
// transfer-encoding, content-length, upgrade, te, trailer and proxy-*, in any case.
bool hop_by_hop_header(std::string_view name);

http::Answer call_via_node(std::shared_ptr<NodeContext> node, std::shared_ptr<EngineState> engine,
                           http::Request& request);

}  // namespace corvane
