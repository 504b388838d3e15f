/*
 * Carries one interface call to another computer of the account and hands back its reply.
 * reach_node looks the computer up, lets try_direct go through its addresses, and turns to the
 * relay tunnel when that gives no reply. Both ways use the same filtered headers and the
 * computer's access key, but each makes its own signature, since time and method can differ. What
 * a call learns goes into the shared AccountMemory: preferred address and pause steer later calls,
 * the reach text describes this one. A computer that is not online ends the call before any tunnel
 * traffic.
 */
#include "core/account/reach/reach.hpp"

#include <algorithm>
#include <limits>

#include <nlohmann/json.hpp>
#include <spdlog/spdlog.h>

#include "core/account/service/account_client.hpp"
#include "core/account/service/account_computers.hpp"
#include "core/account/service/account_memory.hpp"
#include "core/account/relay/tunnel_stream.hpp"
#include "core/common/error.hpp"
#include "core/common/signed_request.hpp"
#include "core/common/text.hpp"
#include "core/state/state.hpp"

namespace corvane {

namespace asio = boost::asio;

bool is_interface_call_path(std::string_view path) {
    return path.starts_with("/api/") && !path.starts_with("/api/via/");
}

std::vector<std::pair<std::string, std::string>> headers_for_other_computer(
    const std::vector<std::pair<std::string, std::string>>& headers) {
    std::vector<std::pair<std::string, std::string>> out;
    for (const auto& [name, value] : headers) {
        if (ascii_iequals(name, "authorization") || ascii_iequals(name, "cookie")) continue;
        // Only the first six characters count here: "X-Cvn-Sig" is dropped, while "x-cvn" stays.
        // Headers that stay keep their order, and repeated ones stay repeated.
        if (name.size() >= 6 && ascii_iequals(std::string_view(name).substr(0, 6), "x-cvn-")) continue;
        out.emplace_back(name, value);
    }
    return out;
}

namespace {

bool is_method_token(std::string_view method) {
    return !method.empty() && is_sendable_header(method, "");
}

// The method the relaying computer will run: the one the signature of a relayed call must name.
std::string relayed_method(const std::string& method) {
    // The match is exact and must agree with the one in Relay::serve, which runs any other method
    // as GET: "PATCH" or "post" arrives there as GET, so a signature naming "PATCH" would not fit
    // the request.
    return method == "POST" || method == "PUT" || method == "DELETE" ? method : "GET";
}

// A transport failure that means the address gave no sign of life (as against any other error).
bool is_connect_or_timeout(std::string_view text) {
    // Only the wording of a debug line hangs on this; try_direct goes on to the next address
    // either way. "Connection refused" counts, through "connect".
    const std::string lower = ascii_lower(text);
    return lower.find("connect") != std::string::npos || lower.find("timeout") != std::string::npos ||
           lower.find("timed out") != std::string::npos;
}

asio::awaitable<std::string> own_node_id(const std::shared_ptr<EngineState>& engine) {
    auto config = co_await engine->config.read();
    co_return config->node.id;
}

// `refused` stays true once an address has answered 401, even if later ones fail in another way.
// It matters only while `reply` is empty, where it picks the text of the final error.
struct DirectOutcome {
    std::optional<NodeReply> reply;
    bool refused = false;
};

// Tries each address in turn; the first signed answer (anything but 401) is the reply.
asio::awaitable<DirectOutcome> try_direct(std::shared_ptr<EngineState> engine, const std::string& node_id,
                                          const std::string& own_id, const ComputerEntry& entry,
                                          const std::vector<std::string>& addresses, const NodeCall& call,
                                          const std::vector<std::pair<std::string, std::string>>& headers) {
    DirectOutcome out;
    AccountMemory& memory = *engine->account_memory;
    std::shared_ptr<HttpClient> client = memory.direct_client();
    // The signature and the request share this one value, so they cannot name different methods. A
    // method that is not a token goes out as GET.
    const std::string method = is_method_token(call.method) ? call.method : "GET";
    for (const std::string& address : addresses) {
        HttpRequest request;
        request.method = method;
        request.url = "http://" + address + call.path;
        request.body = call.body;
        std::optional<std::string> failure;
        std::string sig;
        try {
            const int64_t ts = memory.signature_times.next(entry.access_key, method, call.path, call.body);
            RequestSignature signature = sign_request(entry.access_key, method, call.path, own_id, call.body, ts);
            // Kept because the reply's signature is checked against the one this very request
            // carried.
            sig = signature.sig;
            for (auto& [n, v] : signature.headers()) request.headers.push_back({n, v});
            for (const auto& [n, v] : headers) {
                // The throw is caught just below and becomes this address's failure, so nothing is
                // sent to it.
                if (!is_sendable_header(n, v)) throw Error("the header \"" + n + "\" cannot be sent");
                request.headers.push_back({n, v});
            }
        } catch (const std::exception& e) {
            failure = e.what();
        }
        std::optional<HttpResponse> answer;
        if (!failure) {
            try {
                answer = co_await client->send(std::move(request));
            } catch (const std::exception& e) {
                failure = e.what();
            }
        }
        if (!answer) {
            if (is_connect_or_timeout(*failure))
                spdlog::debug("{} not reachable directly at {}: {}", entry.name, address, *failure);
            else
                spdlog::debug("{} at {}: {}; trying the web host", entry.name, address, *failure);
            continue;
        }
        // A 401 is only remembered, not final: the next address may still bring a reply.
        if (answer->status == 401) {
            spdlog::warn("{} at {} refused this device's key ({}); trying the web host", entry.name, address, answer->status);
            out.refused = true;
            continue;
        }
        const std::optional<std::string> reply_sig = answer->header(kReplySignatureHeader);
        if (!reply_sig || !reply_signature_matches(entry.access_key, sig, *reply_sig)) {
            spdlog::debug("{} at {}: the answer does not come from that computer; trying the web host", entry.name, address);
            continue;
        }
        // Success puts this address first for the next call and lifts the pause, the reverse of
        // what reach_node writes after a failed round.
        memory.computers.set_preferred_address(node_id, address);
        memory.computers.set_direct_paused_until(node_id, std::nullopt);
        note_node_reach(memory, node_id, entry.name, "reached directly on the network at " + address);
        NodeReply reply;
        reply.status = answer->status;
        reply.headers = relayed_header_pairs(answer->headers);
        reply.body = std::move(answer->body);
        out.reply = std::move(reply);
        co_return out;
    }
    co_return out;
}

// Callers rely on this never returning: reach_node reads chunks.front() after a branch that ends
// here without a return of its own.
[[noreturn]] void not_reached(AccountMemory& memory, const std::string& node_id, const std::string& name,
                              const std::string& message) {
    note_node_reach(memory, node_id, name, "not reached: " + message);
    throw Error(message);
}

}  // namespace

asio::awaitable<NodeReply> reach_node(std::shared_ptr<EngineState> engine, std::shared_ptr<BlockingPool> blocking,
                                      NodeCall call) {
    if (!is_interface_call_path(call.path)) throw Error(kNotInterfaceCall);
    const std::string node_id = call.node_id;
    AccountMemory& memory = *engine->account_memory;
    ComputerEntry entry = co_await find_account_node(engine, blocking, node_id);
    const std::string own_id = co_await own_node_id(engine);
    const auto headers = headers_for_other_computer(call.headers);

    std::vector<std::string> addresses = entry.addresses;
    if (entry.preferred_address) {
        // Erasing before inserting keeps the address from being tried twice, and also works when
        // it is no longer listed: a, b, c with c preferred becomes c, a, b.
        std::erase(addresses, *entry.preferred_address);
        addresses.insert(addresses.begin(), *entry.preferred_address);
    }
    bool refused = false;
    if (!entry.direct_paused) {
        DirectOutcome direct = co_await try_direct(engine, node_id, own_id, entry, addresses, call, headers);
        if (direct.reply) co_return std::move(*direct.reply);
        refused = direct.refused;
        // Also reached when no address is listed or a 401 came. With the clock at 1000 s, direct
        // calls rest until 1120 s.
        memory.computers.set_preferred_address(node_id, std::nullopt);
        memory.computers.set_direct_paused_until(node_id, memory.clock() + kDirectPause);
    }

    // The first lookup's online flag is relied on only when direct calls were paused. After a
    // failed direct round it is asked for again, since the computer may have just gone away.
    bool online = entry.direct_paused && entry.online;
    if (!online) {
        memory.computers.mark_stale(node_id);
        try {
            ComputerEntry again = co_await find_account_node(engine, blocking, node_id);
            online = again.online;
            // The key may have changed since the first lookup, and the relayed signature below is
            // made with it.
            entry.access_key = again.access_key;
        } catch (const std::exception&) {
            // A failed second lookup counts as not connected; the person gets that text.
            online = false;
        }
    }
    if (!online) {
        memory.computers.remove_computer(node_id);
        const std::string message =
            refused ? entry.name +
                          " refused this device's key and is not connected to the account right now, so the web host "
                          "cannot carry the request either."
                    : entry.name +
                          " is not connected to the account right now (it has not checked in for over 45 seconds). It "
                          "may be off, asleep or offline.";
        not_reached(memory, node_id, entry.name, message);
    }

    note_node_reach(memory, node_id, entry.name, kReachedThroughRelay);
    // A JSON object holds one value per name, so of headers repeated in the same spelling the last
    // one wins.
    nlohmann::json relayed_headers = nlohmann::json::object();
    for (const auto& [n, v] : headers) relayed_headers[n] = v;
    const std::string signed_method = relayed_method(call.method);
    // Signed over the raw body, although it travels as base64: Relay::serve decodes it before
    // making the local request.
    const int64_t ts = memory.signature_times.next(entry.access_key, signed_method, call.path, call.body);
    RequestSignature signature = sign_request(entry.access_key, signed_method, call.path, own_id, call.body, ts);
    for (auto& [n, v] : signature.headers()) relayed_headers[n] = v;
    nlohmann::json request{{"node_id", node_id},
                           {"method", call.method},
                           {"path", call.path},
                           {"headers", std::move(relayed_headers)},
                           {"body", ""}};
    std::shared_ptr<HttpClient> tunnel = memory.tunnel_client();
    if (call.body.size() <= kTunnelWholeBody) {
        request["body"] = base64_encode(call.body);
    } else {
        std::string upload;
        // The first part goes out with an empty upload id and each answer gives the id for the
        // next, so the parts must be sent one after another. A body of two and a half parts takes
        // three posts; substr shortens the last.
        for (size_t at = 0; at < call.body.size(); at += kTunnelPart) {
            nlohmann::json part{{"node_id", node_id},
                                {"upload", upload},
                                {"body", base64_encode(std::string_view(call.body).substr(at, kTunnelPart))}};
            nlohmann::json took = co_await account_post(*tunnel, engine, *blocking, "tunnel_upload", std::move(part), true);
            upload = took.is_object() && took.contains("upload") && took["upload"].is_string()
                         ? took["upload"].get<std::string>()
                         : std::string();
            if (upload.empty()) throw Error("The web host did not take the request's body.", 502);
        }
        request["upload"] = std::move(upload);
    }
    nlohmann::json answer = co_await account_post(*tunnel, engine, *blocking, "tunnel_request", std::move(request), true);
    std::string id;
    if (answer.is_object() && answer.contains("id") && answer["id"].is_string()) id = answer["id"].get<std::string>();
    std::vector<nlohmann::json> chunks = tunnel_chunks_of(answer);
    // An answer without chunks is not yet a failure. One more request follows, with `after` at -1,
    // just below 0, the number Relay gives its first part; only a second empty answer ends the
    // call.
    if (chunks.empty()) {
        nlohmann::json more{{"id", id}, {"after", -1}};
        nlohmann::json more_answer = co_await account_post(*tunnel, engine, *blocking, "tunnel_more", std::move(more), true);
        chunks = tunnel_chunks_of(more_answer);
        if (chunks.empty())
            not_reached(memory, node_id, entry.name,
                        entry.name +
                            " did not answer, directly or through the web host, within about 45 seconds. It shows as "
                            "connected, so it may be busy loading a model; try again in a moment.");
    }

    NodeReply reply;
    // Relay sends status and headers with each part, so the first chunk is enough for both.
    reply.status = tunnel_chunk_status(chunks.front());
    reply.headers = tunnel_chunk_headers(chunks.front());
    TunnelReplyState state;
    state.id = std::move(id);
    state.engine = engine;
    state.blocking = std::move(blocking);
    // Starts at the lowest possible number, so that no chunk already in hand can lie before it.
    state.after = std::numeric_limits<int64_t>::min();
    take_tunnel_chunks(state, chunks);
    reply.body = stream_tunnel_reply(std::move(state));
    co_return reply;
}

}  // namespace corvane
