/*
 * Relays a request to another computer of the account and hands back its reply. The target path is
 * cut out and vetted first, so a refused one ends the call before the other computer is contacted.
 * The reply's body is then read whole, failures are sorted into locked and unreachable, and the
 * headers are filtered before the answer is assembled.
 */
#include "server/api/handlers/via.hpp"

#include <algorithm>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/account/reach/account_nodes.hpp"
#include "core/account/reach/remote_models.hpp"
#include "core/common/error.hpp"
#include "core/common/http_client.hpp"
#include "core/common/json_strict.hpp"
#include "core/common/text.hpp"
#include "core/state/state.hpp"
#include "server/api/answers.hpp"
#include "server/api/handlers/route_tables.hpp"
#include "server/api/node_context.hpp"
#include "server/api/node_routes.hpp"

namespace corvane {

namespace {

constexpr std::string_view kViaPrefix = "/api/via/";

// Segments without a percent sign skip the decoding. "%2e." decodes to ".." and is caught; a
// segment that percent_decode gives nothing for does not count as a dot segment.
bool dot_segment(std::string_view segment) {
    if (segment == "." || segment == "..") return true;
    if (segment.find('%') == std::string_view::npos) return false;
    std::optional<std::string> decoded = percent_decode(segment);
    return decoded && (*decoded == "." || *decoded == "..");
}

bool encoded_slash(std::string_view path) {
    // Writing the bound as i + 2 < size keeps path[i + 2] in range and avoids the unsigned wrap
    // that size() - 2 would have on paths shorter than two characters.
    for (std::size_t i = 0; i + 2 < path.size(); ++i)
        if (path[i] == '%' && path[i + 1] == '2' && ascii_lower(path[i + 2]) == 'f') return true;
    return false;
}

}  // namespace

// For "/api/via/n1/api/chats" with the query "a=1", rest is "n1/api/chats", after_node is
// "api/chats" and the result "/api/chats?a=1". With no slash after the node, or without the
// prefix, after_node stays empty and the path is "/".
std::optional<std::string> via_forwarded_path(std::string_view request_path, std::string_view query) {
    std::string_view after_node;
    if (request_path.starts_with(kViaPrefix)) {
        std::string_view rest = request_path.substr(kViaPrefix.size());
        auto slash = rest.find('/');
        if (slash != std::string_view::npos) after_node = rest.substr(slash + 1);
    }
    if (encoded_slash(after_node)) return std::nullopt;
    // The test comes before the break, so the last segment is checked too. Empty segments pass:
    // "a//b" is taken as "a", "" and "b".
    for (std::string_view left = after_node;;) {
        auto slash = left.find('/');
        if (dot_segment(left.substr(0, slash))) return std::nullopt;
        if (slash == std::string_view::npos) break;
        left.remove_prefix(slash + 1);
    }
    std::string path = "/";
    path += after_node;
    if (!query.empty()) {
        path += '?';
        path += query;
    }
    return path;
}

bool hop_by_hop_header(std::string_view name) {
    for (std::string_view hop : {"connection", "keep-alive", "transfer-encoding", "content-length", "upgrade", "te", "trailer"})
        if (ascii_iequals(name, hop)) return true;
    return name.size() >= 6 && ascii_iequals(name.substr(0, 6), "proxy-");
}

http::Answer call_via_node(std::shared_ptr<NodeContext> node, std::shared_ptr<EngineState> engine,
                           http::Request& request) {
    std::optional<std::string> path = via_forwarded_path(request.path, request.query);
    if (!path) throw Error(kNotAnInterfaceCall, 400);
    // The body is moved out, so nothing below may read request.body; the node name is copied
    // because the locked answers look it up again.
    NodeCall call{std::string(request.param("node")), request.method, std::move(*path),
                  http::pick_headers(request.headers, {"content-type", "accept"}), std::move(request.body)};

    // The answer is read whole, so that this node frames it itself (with its length) in one piece.
    http::RelayedReply relayed;
    std::string body;
    // A failure to reach the other computer has answers of its own: a locked device (423) is told so,
    // with the flag the page asks for the password on; anything else is a bad gateway.
    bool locked = false;
    try {
        auto reaching = engine->account_nodes->reach_node(std::move(call));
        HttpResponse reply = co_await std::move(reaching);
        if (reply.body) {
            std::optional<std::string> whole = co_await read_at_most(*reply.body, kViaBodyLimit);
            // Thrown inside the try on purpose of the status: the catch below turns it into a 502.
            if (!whole) throw Error(fmt::format("the other computer answered with more than {} bytes", kViaBodyLimit));
            body = std::move(*whole);
        }
        relayed.status = reply.status;
        relayed.headers = std::move(reply.headers);
    } catch (const Error& e) {
        if (e.status() != 423) throw Error(e.what(), 502);
        // C++ forbids co_await inside a catch handler, and the answer needs an awaited name
        // lookup, so only a flag is set here.
        locked = true;
    }
    if (locked) {
        const std::string name = co_await engine->account_nodes->account_node_names(std::string(request.param("node")));
        co_return http::json_response(423, nlohmann::json{{"error", locked_device_reason(name)}, {"locked", true}});
    }
    // The other computer's own "locked" (it lacks the account's key itself) names it and says what to do.
    if (relayed.status == 423) {
        // Here the other computer did answer, with a 423 of its own. Only an object whose "error"
        // is exactly "locked" is reworded, keeping its other fields; any other body passes
        // unchanged.
        nlohmann::json told = try_parse_json_strict(body);
        if (told.is_object())
            if (auto error = told.find("error"); error != told.end() && *error == "locked") {
                const std::string name = co_await engine->account_nodes->account_node_names(std::string(request.param("node")));
                *error = keyless_computer_reason(name);
                // The new text may differ in length from the old, which is one reason the received
                // content-length must not survive the filter below.
                body = told.dump();
            }
    }
    std::erase_if(relayed.headers, [](const auto& header) { return hop_by_hop_header(header.first); });
    // Checked before relayed is moved into forward_reply. If a single header is invalid, the body
    // is not attached and the answer stays as forward_reply made it.
    const bool sendable = std::all_of(relayed.headers.begin(), relayed.headers.end(), [](const auto& header) {
        return http::valid_header_name(header.first) && http::valid_header_value(header.second);
    });
    http::Response answer = http::forward_reply(std::move(relayed));
    if (sendable) answer.body = std::move(body);
    co_return answer;
}

// The routes of this area.
void add_via_routes(NodeRoutes& routes) {
    const http::RouteOptions via_body = http::RouteOptions().body_up_to(kViaBodyLimit);
    routes.any("/api/via/:node/*rest", call_via_node, via_body);
    // This form and the bare one below have nothing after the node, so both are forwarded as "/".
    routes.any("/api/via/:node/", call_via_node, via_body);
    routes.any("/api/via/:node", call_via_node, via_body);
}

}  // namespace corvane
