// The relay tunnel as the asking computer reads it: the account service's tunnel_request and
// tunnel_more answers (their chunks of another computer's answer), and a big request body that goes
// to the service in parts (tunnel_upload) and reaches the other computer joined. The first byte picks
// which (its low bit); for a body, the rest of it picks the part size.
//
// Properties: an answer's chunks are read without throwing, each chunk's status is 0 to 65535, its
// headers are passed ones with their JSON text values, a body that decodes is the canonical base64 of
// what it gives, and a chunk written back as the relay writes one reads as the same chunk; taking the
// chunks keeps one body per chunk, the highest seq and whether any was done. A body's parts joined by
// the service decode to the body when each part but the last is a multiple of 3 bytes (as kTunnelPart
// is), and never to anything else.
#include <algorithm>
#include <limits>

#include <nlohmann/json.hpp>

#include "account_service/tunnel.hpp"
#include "core/account/relay/tunnel_stream.hpp"
#include "core/common/error.hpp"
#include "core/common/json_strict.hpp"
#include "core/common/text.hpp"
#include "fuzz/fuzz_support.hpp"

namespace corvane::fuzz {
namespace {

static_assert(kTunnelPart % 3 == 0, "the parts' base64 joins only when each part is a multiple of 3 bytes");

void answer(std::string_view text) {
    const nlohmann::json value = try_parse_json_strict(text);
    const std::vector<nlohmann::json> chunks = tunnel_chunks_of(value);
    int64_t highest = std::numeric_limits<int64_t>::min();
    bool any_done = false;
    for (const nlohmann::json& chunk : chunks) {
        const int64_t seq = tunnel_chunk_seq(chunk);
        const int status = tunnel_chunk_status(chunk);
        const auto headers = tunnel_chunk_headers(chunk);
        const std::string body = tunnel_chunk_body(chunk);
        const bool done = tunnel_chunk_done(chunk);
        highest = std::max(highest, seq);
        any_done = any_done || done;
        if (status < 0 || status > 65535) broken("a chunk's status outside 0 to 65535", chunk.dump());
        nlohmann::json written_headers = nlohmann::json::object();
        for (const auto& [name, header_value] : headers) {
            if (!is_passed_header(name)) broken("a header passed on that is not passed", name);
            const nlohmann::json& given = chunk.at("headers").at(name);
            if (!given.is_string() || given.get<std::string>() != header_value)
                broken("a header's value is not its JSON text", chunk.dump());
            written_headers[name] = header_value;
        }
        if (!body.empty() && base64_encode(body) != chunk.at("body").get<std::string>())
            broken("a chunk's body is not the canonical base64 of what it gives", chunk.dump());
        // As relay_serve's send_tunnel_response writes a part, and the service hands it on.
        const nlohmann::json again{{"id", "t"},         {"seq", seq},   {"status", status},
                                   {"headers", written_headers}, {"body", base64_encode(body)}, {"done", done}};
        if (tunnel_chunk_seq(again) != seq || tunnel_chunk_status(again) != status ||
            tunnel_chunk_headers(again) != headers || tunnel_chunk_body(again) != body || tunnel_chunk_done(again) != done)
            broken("a chunk written back reads as another", chunk.dump() + "\n" + again.dump());
    }
    TunnelReplyState state;
    state.after = std::numeric_limits<int64_t>::min();
    take_tunnel_chunks(state, chunks);
    if (state.pending.size() != chunks.size()) broken("taking chunks kept another number of bodies", text);
    if (!chunks.empty() && state.after != highest) broken("taking chunks lost the highest seq", text);
    if (state.done != any_done) broken("taking chunks lost whether one was done", text);
    if (chunks.empty() && state.empty_answers != 1) broken("an answer without chunks is not counted empty", text);
}

void joined_body(uint8_t choice, std::string_view body) {
    // Parts of 3 to 192 bytes, or as many plus one, so that some parts do not join.
    const size_t part = 3 * (1 + (choice >> 2)) + ((choice >> 1) & 1);
    account_service::Tunnels tunnels;
    std::string upload;
    size_t at = 0;
    do {
        upload = tunnels.upload("account", "node", upload, base64_encode(body.substr(at, part)));
        at += part;
    } while (at < body.size());
    std::string joined;
    tunnels.open_with_upload("account", "node", upload, [&](std::string whole) {
        joined = whole;
        return std::string("{}");
    });
    const std::optional<std::string> decoded = base64_decode(joined);
    const bool whole_parts = part % 3 == 0 || body.size() <= part;
    if (whole_parts && joined != base64_encode(body)) broken("the joined parts are not the body's base64", body);
    if (whole_parts && decoded != body) broken("the joined parts do not decode to the body", body);
    if (decoded && *decoded != body) broken("the joined parts decode to another body", body);
    try {
        tunnels.open_with_upload("account", "node", upload, [](std::string whole) { return whole; });
        broken("an upload was taken twice", body);
    } catch (const Error& e) {
        if (e.status() != 404) broken("a second take is not refused with 404", e.what());
    }
}

}  // namespace
}  // namespace corvane::fuzz

void corvane::fuzz::one_input(uint8_t choice, std::string_view rest) {
    if (choice & 1) joined_body(choice, rest);
    else answer(rest);
}
