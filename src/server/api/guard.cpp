#include "server/api/guard.hpp"

#include <memory>

#include <nlohmann/json.hpp>
#include <spdlog/spdlog.h>

#include "core/common/error.hpp"
#include "core/common/signed_request.hpp"
#include "core/common/text.hpp"
#include "core/common/url.hpp"
#include "core/state/state.hpp"
#include "server/api/answers.hpp"
#include "server/api/node_context.hpp"

namespace corvane {

bool key_needed(const GuardSettings& settings) {
    if (settings.require_auth) return true;
    return settings.bind != "127.0.0.1" && settings.bind != "localhost" && settings.bind != "::1";
}

namespace {

// The last text a thread judged and what came of it: a connection's requests bring the same peer
// address and the same Host field again and again, and each judgement depends on the text alone.
struct LastJudgement {
    std::string text;
    bool known = false;
    bool value = false;
};

template <class Judge>
bool judge_once(LastJudgement& last, std::string_view text, const Judge& judge) {
    if (last.known && last.text == text) return last.value;
    const bool value = judge(text);
    last.text.assign(text);
    last.known = true;
    last.value = value;
    return value;
}

}  // namespace

bool is_loopback_address(std::string_view address) {
    thread_local LastJudgement last;
    return judge_once(last, address, [](std::string_view text) {
        const std::optional<IpAddress> ip = parse_ip_address(text);
        return ip && stays_on_this_computer(*ip);
    });
}

bool is_loopback_host(std::string_view host) {
    thread_local LastJudgement last;
    return judge_once(last, host, [](std::string_view text) {
        // The Host field is an authority alone: no user part, path, query or fragment.
        if (text.empty() || text.find_first_of("@/?#\\") != std::string_view::npos) return false;
        const std::optional<Url> url = try_parse_url("http://" + std::string(text));
        return url && is_loopback_host(*url);
    });
}

bool is_own_origin(std::string_view origin, uint16_t port) {
    const std::optional<Url> url = try_parse_url(origin);
    // An Origin is exactly "http://" and the authority, as the page's browser writes it.
    return url && url->scheme == "http" && origin == "http://" + url->authority() && url->port == port &&
           is_loopback_host(*url);
}

bool from_own_page_or_no_page(const http::Request& request) {
    if (auto host = request.headers.get("host"); host && !is_loopback_host(*host)) return false;
    if (auto origin = request.headers.get("origin"); origin && !is_own_origin(*origin, request.local_port))
        return false;
    // A page on another site that navigates here (a link, a form, a frame) sends no Origin with a GET;
    // its browser still says where it comes from. This node's own page under its other loopback name
    // (127.0.0.1 and localhost are two sites to a browser) is told by its Referer, which no page
    // elsewhere can send.
    if (auto site = request.headers.get("sec-fetch-site"); site && ascii_iequals(*site, "cross-site")) {
        const auto referer = request.headers.get("referer");
        const std::optional<Url> from = referer ? try_parse_url(*referer) : std::nullopt;
        if (!from || from->scheme != "http" || from->port != request.local_port || !is_loopback_host(*from)) return false;
    }
    return true;
}

bool is_local_caller(const http::Request& request) {
    if (request.headers.has(kSignatureHeader) || request.headers.has(kRelayedHeader)) return false;
    return request.peer && is_loopback_address(*request.peer) && from_own_page_or_no_page(request);
}

std::optional<std::string> presented_key(const http::Request& request) {
    if (auto auth = request.headers.get("authorization")) {
        bool visible = true;
        for (char c : *auth) {
            auto b = static_cast<unsigned char>(c);
            if (!(b == '\t' || (b >= 0x20 && b < 0x7F))) visible = false;
        }
        if (visible && auth->starts_with("Bearer ")) return std::string(auth->substr(7));
    }
    // The key is compared exactly as it stands in the request line: the piece is not decoded.
    for (std::string_view piece : query_pieces(request.query))
        if (piece.starts_with("key=")) return std::string(piece.substr(4));
    return std::nullopt;
}

bool same_key(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    volatile unsigned char diff = 0;
    for (std::size_t i = 0; i < a.size(); ++i) diff = diff | (static_cast<unsigned char>(a[i]) ^ static_cast<unsigned char>(b[i]));
    return diff == 0;
}

bool accepts_key(std::string_view presented, const std::vector<std::string>& stored) {
    if (presented.empty()) return false;
    bool found = false;
    for (const auto& k : stored) found = same_key(presented, k) || found;
    return found;
}

bool exempt_from_key(std::string_view path) {
    return path.starts_with("/api/hooks/") || path.starts_with("/api/sync/peer/") ||
           path == "/api/oauth/google/callback" || path == "/api/phone/events" || path == "/mcp" ||
           path.starts_with("/account/");
}

bool open_to_everyone(std::string_view path) {
    if (exempt_from_key(path)) return true;
    // Outside /api/ the node has no routes of its own but the exempt ones: every other path is the
    // web files' (the override folders', the interface pack's, the built-in ones, or the page itself
    // for one of its own addresses), which hold nothing a key protects.
    return path.starts_with('/') && !path.starts_with("/api/");
}

bool judged_by_signature(const http::Request& request) {
    return request.headers.has(kSignatureHeader) && !exempt_from_key(request.path);
}

std::optional<std::string> signed_caller(const http::Request& request) {
    if (!judged_by_signature(request)) return std::nullopt;
    auto node = request.headers.get(kSignedNodeHeader);
    if (!node) return std::nullopt;
    return std::string(*node);
}

namespace {

// Where the guard judges a request to stand.
enum class Standing {
    refused,   // it may not go on
    unproven,  // it may go on without proof (a path open to everyone), and has given none yet
    proven,    // this computer's own, or holding an access key, or no key is demanded of it
};

bool holds_stored_key(const AccessSource& source, const http::Request& request) {
    auto key = presented_key(request);
    if (!key) return false;
    std::optional<std::vector<std::string>> stored;
    try {
        if (source.keys) stored = source.keys();
    } catch (const std::exception& e) {
        spdlog::warn("the access keys could not be read, so a key is refused: {}", e.what());
        return false;
    }
    return stored && accepts_key(*key, *stored);
}

bool proven(const AccessSource& source, const http::Request& request) {
    // A relayed call runs on this computer for another one: it never counts as this computer's own.
    const bool own_page = !request.headers.has(kRelayedHeader) && from_own_page_or_no_page(request);
    GuardSettings settings = source.settings ? source.settings() : GuardSettings{};
    // require_auth asks this computer's own callers for a key too: its own browser included.
    if (own_page && request.peer && is_loopback_address(*request.peer) && !settings.require_auth) return true;
    if (own_page && !key_needed(settings)) return true;
    return holds_stored_key(source, request);
}

Standing standing_of(const AccessSource& source, const http::Request& request) {
    bool shown = false;
    try {
        shown = proven(source, request);
    } catch (const std::exception&) {
        shown = false;  // settings that cannot be had prove nothing; open paths stay open
    }
    if (shown) return Standing::proven;
    return open_to_everyone(request.path) ? Standing::unproven : Standing::refused;
}

}  // namespace

bool access_allowed(const AccessSource& source, const http::Request& request) {
    return standing_of(source, request) != Standing::refused;
}

http::Response access_refusal(std::string_view path) {
    nlohmann::json body{{"error", "access key required"}};
    if (path == "/api/auth/check") body["auth_required"] = true;
    return http::json_response(401, body);
}

namespace {

int64_t now_of(const AccessSource& source) { return source.now ? source.now() : unix_seconds_now(); }

struct GuardState {
    explicit GuardState(AccessSource s) : source(std::move(s)), seen(now_of(source)) {}
    AccessSource source;
    ReplayCache seen;  // signatures taken by this node's guard since it began
};

// One signed request while it is answered: what its body is checked against, and how that went.
struct SignatureCheck {
    std::shared_ptr<GuardState> guard;
    std::string key;
    std::string method, target, node, ts, sig;
    bool read_started = false;  // the route began reading the body (it may have failed)
    bool verified = false;
    bool busy = false;  // the body was refused unread: too many unproven bodies were being held
};

int64_t guard_now(const GuardState& guard) { return now_of(guard.source); }

SignedRequestView signed_view(const SignatureCheck& check, std::string_view body) {
    return SignedRequestView{check.method, check.target, check.node, check.ts, check.sig, body};
}

// The route's body reader, and the signature checked against the body it gives: a request that
// fails never reaches its handler.
http::asio::awaitable<std::string> read_signed_body(std::function<http::asio::awaitable<std::string>(std::size_t)> read,
                                                    std::shared_ptr<SignatureCheck> check, std::size_t limit) {
    check->read_started = true;
    std::string body;
    try {
        if (read) body = co_await read(limit);
    } catch (const Error& e) {
        if (e.status() == 503) check->busy = true;
        throw;
    }
    auto verdict = verify_signed_request(check->key, signed_view(*check, body), guard_now(*check->guard), check->guard->seen);
    if (verdict != SignatureVerdict::good) {
        spdlog::debug("signed call from {} to {} refused: {}", check->node, check->target, verdict_name(verdict));
        throw Error("access key required", 401);
    }
    check->verified = true;
    co_return body;
}

http::asio::awaitable<http::Response> guard_signed_request(std::shared_ptr<GuardState> guard, http::Request& request,
                                                           const http::Next& next) {
    auto check = std::make_shared<SignatureCheck>();
    check->guard = guard;
    try {
        if (guard->source.account_key)
            if (auto key = guard->source.account_key()) check->key = std::move(*key);
    } catch (const std::exception&) {
        check->key.clear();  // no key to be had: the request is refused below
    }
    check->method = request.method;
    // The target as sent, which is what the caller signed (an absolute-form target by its path).
    check->target = request.target.starts_with('/') ? request.target
                                                    : request.path + (request.query.empty() ? "" : "?" + request.query);
    check->node = std::string(request.headers.get(kSignedNodeHeader).value_or(""));
    check->ts = std::string(request.headers.get(kSignedTimeHeader).value_or(""));
    check->sig = std::string(request.headers.get(kSignatureHeader).value_or(""));
    SignedRequestView first = signed_view(*check, {});
    if (!request.headers.has(kSignedNodeHeader)) first.node.reset();
    if (!request.headers.has(kSignedTimeHeader)) first.ts.reset();
    if (auto verdict = check_signature_headers(check->key, first, guard_now(*guard)); verdict != SignatureVerdict::good) {
        spdlog::debug("signed call from {} to {} refused: {}", check->node, check->target, verdict_name(verdict));
        co_return access_refusal(request.path);
    }

    // Until the body is checked against the signature, the caller has proven nothing.
    request.unproven_caller = true;
    if (request.read_body) {
        request.read_body = [read = std::move(request.read_body), check](std::size_t limit) {
            return read_signed_body(read, check, limit);
        };
    } else {
        // The body is already in the request (no server core below): check it now.
        auto verdict = verify_signed_request(check->key, signed_view(*check, request.body), guard_now(*guard), guard->seen);
        if (verdict != SignatureVerdict::good) co_return access_refusal(request.path);
        check->read_started = check->verified = true;
    }
    http::Response response = co_await next(request);
    if (!check->read_started && request.read_body) {
        // No route read the body (no such path, another method): check it before answering.
        auto read = request.read_body;
        try {
            std::string body = co_await read(http::DEFAULT_BODY_LIMIT);
        } catch (const std::exception&) {
            // Too long, cut, or not signed as sent: not verified, so refused below.
        }
    }
    // A body refused unread for want of room is answered as such: the caller may try again.
    if (!check->verified) co_return check->busy ? std::move(response) : access_refusal(request.path);
    response.headers.set(kReplySignatureHeader, reply_signature(check->key, check->sig));
    co_return response;
}

http::asio::awaitable<http::Response> refuse_access(std::string path) { co_return access_refusal(path); }

// Judged before the request goes on; only a signed request takes a step of its own around the rest.
http::asio::awaitable<http::Response> guard_request(const std::shared_ptr<GuardState>& guard, http::Request& request,
                                                    const http::Next& next) {
    if (judged_by_signature(request)) return guard_signed_request(guard, request, next);
    Standing standing = Standing::refused;
    try {
        standing = standing_of(guard->source, request);
    } catch (const std::exception& e) {
        spdlog::warn("the caller could not be judged, so it is refused: {}", e.what());
        standing = Standing::refused;
    }
    if (standing == Standing::refused) return refuse_access(request.path);
    // An exempt route's handler checks the caller's own proof, most often with the body.
    request.unproven_caller = standing == Standing::unproven;
    return next(request);
}

}  // namespace

http::Layer access_guard_layer(AccessSource source) {
    auto shared = std::make_shared<GuardState>(std::move(source));
    return [shared](http::Request& r, const http::Next& n) { return guard_request(shared, r, n); };
}

GuardSettings guard_settings(const NodeContext& node) {
    GuardSettings settings;
    settings.bind = node.listen_address;
    settings.require_auth = current_engine_state(node.handle)->server_settings().require_auth;
    return settings;
}

}  // namespace corvane
