#include "server/api/handlers/sync_peer.hpp"

#include <optional>
#include <string>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "core/common/error.hpp"
#include "core/common/signed_request.hpp"
#include "core/common/times.hpp"
#include "core/config/secrets.hpp"
#include "core/state/state.hpp"
#include "core/sync/account_mailbox.hpp"
#include "core/sync/bundles.hpp"
#include "core/sync/exchange.hpp"
#include "core/sync/sync_shared.hpp"
#include "core/sync/team_key.hpp"
#include "server/api/handlers/route_tables.hpp"
#include "server/api/node_context.hpp"
#include "server/api/node_routes.hpp"

namespace corvane {

namespace {

namespace asio = boost::asio;

constexpr std::string_view kNotPaired = "this node is not paired with a team yet";
constexpr std::string_view kSignatureRejected = "peer signature rejected";
constexpr std::string_view kOtherNode = "peer body names another node";

// A header's value as text: missing, or holding anything but visible ASCII, blanks and tabs, is
// nothing.
std::optional<std::string_view> header_text(const http::Request& request, std::string_view name) {
    auto value = request.headers.get(name);
    if (value && !http::valid_header_value(*value)) return std::string_view{};
    return value;
}

// What one peer route reads, whom its body names and what it does.
template <class In, class Out>
struct PeerRoute {
    In (*read)(std::string_view);
    // The Hello the body presents, when it presents one.
    std::optional<Hello> (*sender)(const In&);
    asio::awaitable<Out> (*work)(std::shared_ptr<EngineState>, std::shared_ptr<BlockingPool>, In);
    std::string (*write)(const Out&);
};

template <class In, class Out>
http::Answer serve_peer(std::shared_ptr<NodeContext> node, std::shared_ptr<ReplayCache> seen,
                        http::Request& request, PeerRoute<In, Out> route) {
    auto engine = current_engine_state(node->handle);

    // 1. The team key, as kept in memory: a caller not yet proven costs no read of secrets.toml
    // unless the file changed.
    co_await keep_secrets_current(engine, *node->blocking);
    std::optional<TeamKey> key = load_team_key(engine->secrets.team_key_secrets());
    if (!key) throw Error(std::string(kNotPaired), 401);
    const std::string_view key_bytes(reinterpret_cast<const char*>(key->data()), key->size());

    // 2, 3. The signature: its headers' form and time before a byte of the body is read, then the
    // HMAC over method, target, time, node and body, never seen before.
    SignedRequestView signed_call;
    signed_call.method = request.method;
    signed_call.path_with_query = request.target;
    signed_call.node = header_text(request, kSignedNodeHeader);
    signed_call.ts = header_text(request, kSignedTimeHeader);
    signed_call.sig = header_text(request, kSignatureHeader);
    if (const SignatureVerdict early = check_signature_headers(key_bytes, signed_call, unix_seconds_now());
        early != SignatureVerdict::good) {
        spdlog::debug("peer call to {} refused before its body: {}", request.path, verdict_name(early));
        throw Error(std::string(kSignatureRejected), 401);
    }
    if (request.read_body) request.body = co_await request.read_body(kPeerBodyLimit);
    signed_call.body = request.body;
    const SignatureVerdict verdict = verify_signed_request(key_bytes, signed_call, unix_seconds_now(), *seen);
    if (verdict != SignatureVerdict::good) {
        spdlog::debug("peer call to {} refused: {}", request.path, verdict_name(verdict));
        throw Error(std::string(kSignatureRejected), 401);
    }
    const std::string caller(*signed_call.node);

    // A removed computer still holds the team key it was paired with: nothing it sends is read and
    // nothing is answered. A key of the account's is shared by the account's computers, which the
    // paired list does not decide.
    bool removed = false;
    if (!team_key_is_accounts(engine->secrets.team_key_secrets())) {
        auto config = co_await engine->config.read();
        removed = is_removed_peer(config->sync, caller);
    }
    if (removed) throw Error(kRemovedComputer, 403);

    // 4, 5. The sealed body and its record. Their texts stay as they are; only the status is this
    // route's (a seal that does not open is the caller's key, a record that does not read its body).
    std::string plain;
    try {
        plain = open_sealed_body(*key, request.body);
    } catch (const Error& e) {
        throw Error(e.what(), 401);
    }
    std::optional<In> body;
    try {
        body = route.read(plain);
    } catch (const Error& e) {
        throw Error(fmt::format("peer body: {}", e.what()), 400);
    }

    // The body speaks for the node that signed, or for nobody.
    std::optional<Hello> sender = route.sender(*body);
    if (sender && sender->id != caller) throw Error(std::string(kOtherNode), 401);
    if (sender) co_await remember_peer(engine, *node->blocking, *sender);

    Out answer = co_await route.work(engine, node->blocking, std::move(*body));
    co_return http::text_response(200, seal_body(*key, route.write(answer)), "application/octet-stream");
}

std::optional<Hello> hello_itself(const Hello& hello) { return hello; }
std::optional<Hello> pull_sender(const PullRequest& request) { return request.from; }
std::optional<Hello> push_sender(const Bundle& bundle) { return bundle.from; }

// The time is taken before the manifest is built: what changes meanwhile is not counted as reached.
asio::awaitable<Manifest> manifest_for(std::shared_ptr<EngineState> engine, std::shared_ptr<BlockingPool> blocking,
                                       Hello caller) {
    engine->sync_shared->note_manifest_given(caller.id, rfc3339(now()));
    co_return co_await own_manifest(std::move(engine), std::move(blocking));
}

// The caller pushes once it has pulled all it asked for after this computer's manifest: from then
// on everything up to that manifest has reached it, and this computer's sent mark for it says so
// (else its next hand-out to the caller's mailbox would carry all of it again).
asio::awaitable<ApplyReport> apply_push(std::shared_ptr<EngineState> engine, std::shared_ptr<BlockingPool> blocking,
                                        Bundle bundle) {
    const std::optional<std::string> caller = bundle.from ? std::optional(bundle.from->id) : std::nullopt;
    ApplyReport report = co_await apply_bundle(engine, blocking, std::move(bundle));
    if (caller)
        if (std::optional<std::string> given = engine->sync_shared->take_manifest_given(*caller))
            co_await note_direct_meeting(engine, *blocking, *caller, std::move(*given));
    co_return report;
}

}  // namespace

http::Answer peer_manifest(std::shared_ptr<NodeContext> node, std::shared_ptr<ReplayCache> seen,
                           http::Request& request) {
    PeerRoute<Hello, Manifest> route{hello_from_json, hello_itself, manifest_for, manifest_to_json};
    co_return co_await serve_peer(std::move(node), std::move(seen), request, route);
}

http::Answer peer_pull(std::shared_ptr<NodeContext> node, std::shared_ptr<ReplayCache> seen,
                       http::Request& request) {
    PeerRoute<PullRequest, Bundle> route{pull_request_from_json, pull_sender, bundle_for_pull, bundle_to_json};
    co_return co_await serve_peer(std::move(node), std::move(seen), request, route);
}

http::Answer peer_push(std::shared_ptr<NodeContext> node, std::shared_ptr<ReplayCache> seen,
                       http::Request& request) {
    PeerRoute<Bundle, ApplyReport> route{bundle_from_json, push_sender, apply_push, apply_report_to_json};
    co_return co_await serve_peer(std::move(node), std::move(seen), request, route);
}

// The routes of this area.
void add_sync_peer_routes(NodeRoutes& routes) {
    // One replay cache for the three routes, kept as long as the router.
    auto seen = std::make_shared<ReplayCache>(unix_seconds_now());
    auto peer = [node = routes.node(), seen](auto handler) {
        return [node, seen, handler](http::Request& request) { return handler(node, seen, request); };
    };
    const http::RouteOptions peer_call = fails_400.body_read_by_handler();
    routes.post(kPeerManifestPath, peer(peer_manifest), peer_call);
    routes.post(kPeerPullPath, peer(peer_pull), peer_call);
    routes.post(kPeerPushPath, peer(peer_push), peer_call);
}

}  // namespace corvane
