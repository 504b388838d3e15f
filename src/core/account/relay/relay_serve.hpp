// The far end of the relay tunnel: a request that another computer of the account could not bring
// here directly arrives through the account poll loop, runs against this node's own API on the
// loopback address, and its answer goes back to the account service in numbered parts
// (`tunnel_respond`), from which the asking computer rebuilds status, headers and body.
//
// A relayed call never has more rights than the asker: it carries `x-cvn-relayed: 1` beside the
// asker's own headers, so the guard treats it as a caller from elsewhere (it passes only with the
// asker's good signature or an access key), and routes kept to this computer refuse it. Only paths
// under "/api/" and "/brand/" are served (is_relayable_path). Parts go out one at a time in seq order; a part is sent
// only after the service has taken the previous one, and a failed part ends the answer there (the
// asker's own limit then ends its wait).
#pragma once
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>


#include <boost/asio/awaitable.hpp>
#include <nlohmann/json_fwd.hpp>

namespace corvane {

class BlockingPool;
struct EngineState;

// The body of the single part that answers a relayed request whose body is not base64.
inline constexpr const char* kRelayedBodyNotBase64 = "the relayed request's body is not valid base64";

// How the answer is cut into parts: more than this many waiting bytes are sent at once, and a
// streamed (event-stream) answer sends what waits at most this often.
inline constexpr std::size_t kTunnelPartThreshold = 65'536;
inline constexpr std::chrono::milliseconds kTunnelStreamInterval{150};
// The loopback call's limits, on the answer head and on the silence between two pieces, are
// kRelayedCallIdleLimit (core/account/service/account_memory.hpp).

// Whether a relayed request's path may be served: it begins with "/api/" or "/brand/" (byte for
// byte, case-sensitive) and has no ".." segment before its query, which would lead the local call
// out of them.
bool is_relayable_path(std::string_view path);

// Runs one relayed request (`request`, as the asker wrote it into tunnel_request) against the node
// API on 127.0.0.1:`port` and sends its answer back under the tunnel `id`. Never throws: a failure
// ends in the warning "tunnel request <id>: <error>".
boost::asio::awaitable<void> serve_tunnel_request(std::shared_ptr<EngineState> engine,
                                                  std::shared_ptr<BlockingPool> blocking, uint16_t port,
                                                  std::string id, nlohmann::json request);

// Sends one part: {"body": base64 of `body`, "done", "headers", "id", "seq", "status"} as the
// signed-in operation tunnel_respond. Throws account_call's Error.
boost::asio::awaitable<void> send_tunnel_response(std::shared_ptr<EngineState> engine,
                                                  std::shared_ptr<BlockingPool> blocking, std::string id,
                                                  uint32_t seq, uint16_t status, nlohmann::json headers,
                                                  std::string body, bool done);

}  // namespace corvane
