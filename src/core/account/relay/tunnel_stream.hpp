// The relay tunnel's side of an answer from another computer: how the chunks that the account
// service hands back (`tunnel_request` and `tunnel_more` answers) are read, and the body stream of a
// tunnelled answer, which hands on the pieces it already holds and fetches the rest with
// `tunnel_more` until a chunk marked done has come.
//
// Chunks are taken in the order of each answer's `chunks` array; nothing is sorted or dropped. A
// chunk member of the wrong type counts as missing, never as an error. The stream has at most one
// `tunnel_more` under way, and dropping it sends nothing to the account service.
#pragma once
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "core/common/http_client.hpp"

namespace corvane {

class BlockingPool;
struct EngineState;

// The error of a tunnelled answer after nine `tunnel_more` answers in a row brought nothing.
inline constexpr const char* kTunnelStoppedAnswering =
    "The other computer stopped answering for about three minutes, so the reply was ended. Try again; if it "
    "happens again, open the chat on that computer.";
inline constexpr uint32_t kTunnelEmptyAnswerLimit = 9;

// A request body up to kTunnelWholeBody goes to the account service whole inside tunnel_request: its
// base64 fits the 12 MiB the service takes in one call, also a service of an earlier version. A
// bigger one (a chat's attachment of up to 50 MB) goes first in parts of kTunnelPart through
// tunnel_upload, and the request names the upload; the other computer gets it whole either way.
inline constexpr std::size_t kTunnelWholeBody = 8 * 1024 * 1024;
inline constexpr std::size_t kTunnelPart = 3 * 1024 * 1024;  // a multiple of 3: the parts' base64 joins

// The `chunks` array of a tunnel answer; empty when the answer is not an object or has none.
std::vector<nlohmann::json> tunnel_chunks_of(const nlohmann::json& answer);

// A chunk's `seq` when it is a whole number within int64, else 0.
int64_t tunnel_chunk_seq(const nlohmann::json& chunk);
// The first chunk's `status`: its low 16 bits when a whole number of 0 or more, else 200.
int tunnel_chunk_status(const nlohmann::json& chunk);
// The first chunk's `headers` as relayed_header_pairs passes them.
std::vector<std::pair<std::string, std::string>> tunnel_chunk_headers(const nlohmann::json& chunk);
// The decoded `body`: empty when missing, not a text or not padded standard base64.
std::string tunnel_chunk_body(const nlohmann::json& chunk);
// Whether `done` is exactly true.
bool tunnel_chunk_done(const nlohmann::json& chunk);

// Whether a header name is one that crosses between computers (content-type, cache-control,
// content-disposition, compared ignoring case).
bool is_passed_header(std::string_view name);

// Whether a header can go on the wire as given: the name an HTTP token, the value without control
// characters other than tab. Requests between computers with any other header are not sent.
bool is_sendable_header(std::string_view name, std::string_view value);
// Whether an answer header's value is passed on: visible ASCII and tabs only.
bool is_passable_header_value(std::string_view value);

// The headers of another computer's answer that are passed on, as they come and in their order: those
// that pass is_passed_header and, for an answer straight from it, whose value passes
// is_passable_header_value; for one through the relay tunnel (a JSON object of names and values),
// whose value is a JSON string.
std::vector<std::pair<std::string, std::string>> relayed_header_pairs(
    const std::vector<std::pair<std::string, std::string>>& headers);
std::vector<std::pair<std::string, std::string>> relayed_header_pairs(const nlohmann::json& headers);

// One tunnelled answer's stream state, made by reach_node.
struct TunnelReplyState {
    std::deque<std::string> pending;  // decoded chunk bodies not yet handed on (empty ones included)
    std::string id;                   // the tunnel id
    std::shared_ptr<EngineState> engine;
    std::shared_ptr<BlockingPool> blocking;
    int64_t after = -1;               // the highest seq received so far
    bool done = false;                // a done chunk came, or the stream failed
    uint32_t empty_answers = 0;       // `tunnel_more` answers in a row without a chunk
};

// Adds an answer's chunks to the state: their bodies queued in array order, `after` raised to the
// largest seq, done set by a done chunk; an answer without chunks counts as an empty answer.
void take_tunnel_chunks(TunnelReplyState& state, const std::vector<nlohmann::json>& chunks);

// The body of a tunnelled NodeReply. Empty pieces are passed over (a ByteStream never gives an empty
// text); a failed `tunnel_more` throws Error with its text, the ninth empty answer in a row throws
// kTunnelStoppedAnswering, and after either the stream gives nothing.
std::unique_ptr<ByteStream> stream_tunnel_reply(TunnelReplyState state);

}  // namespace corvane
