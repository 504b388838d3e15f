#include "server/api/guard.hpp"

#include <memory>

#include <boost/asio/ip/address.hpp>
#include <nlohmann/json.hpp>
#include <spdlog/spdlog.h>

#include "core/common/error.hpp"
#include "core/common/signed_request.hpp"
#include "core/common/text.hpp"
#include "server/api/answers.hpp"
#include "server/web_files.hpp"

namespace corvane {

namespace {

bool is_loopback(const boost::asio::ip::address& a) {
    if (a.is_v4()) return (a.to_v4().to_uint() >> 24) == 127;
    auto v6 = a.to_v6();
    if (v6.is_v4_mapped()) return (boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, v6).to_uint() >> 24) == 127;
    return v6.is_loopback();
}

std::optional<boost::asio::ip::address> parse_address(std::string_view text) {
    boost::system::error_code ec;
    auto a = boost::asio::ip::make_address(std::string(text), ec);
    if (ec) return std::nullopt;
    return a;
}

bool all_digits(std::string_view s) {
    if (s.empty()) return false;
    for (char c : s)
        if (c < '0' || c > '9') return false;
    return true;
}

}  // namespace

bool key_needed(const GuardSettings& settings) {
    if (settings.require_auth) return true;
    return settings.bind != "127.0.0.1" && settings.bind != "localhost" && settings.bind != "::1";
}

bool is_loopback_address(std::string_view address) {
    auto a = parse_address(address);
    return a && is_loopback(*a);
}

bool is_loopback_host(std::string_view host) {
    std::string_view name = host;
    if (host.starts_with('[')) {
        auto close = host.find(']');
        if (close == std::string_view::npos) return false;
        auto after = host.substr(close + 1);
        if (!after.empty() && !(after.starts_with(':') && all_digits(after.substr(1)))) return false;
        auto a = parse_address(host.substr(1, close - 1));
        return a && a->is_v6() && is_loopback(*a);
    }
    if (auto colon = host.rfind(':'); colon != std::string_view::npos) {
        if (!all_digits(host.substr(colon + 1))) return false;
        name = host.substr(0, colon);
    }
    if (ascii_iequals(name, "localhost")) return true;
    auto a = parse_address(name);
    return a && a->is_v4() && is_loopback(*a);
}

bool is_own_origin(std::string_view origin, uint16_t port) {
    auto p = std::to_string(port);
    return origin == "http://127.0.0.1:" + p || origin == "http://localhost:" + p || origin == "http://[::1]:" + p;
}

bool from_own_page_or_no_page(const http::Request& request) {
    if (auto host = request.headers.get("host"); host && !is_loopback_host(*host)) return false;
    if (auto origin = request.headers.get("origin"); origin && !is_own_origin(*origin, request.local_port))
        return false;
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
    if (path == "/" || exempt_from_key(path)) return true;
    // Nothing is served under /.well-known/ (every path there is a 404): a client from elsewhere that
    // looks for sign-in discovery learns that there is none, and uses its key.
    if (path.starts_with("/.well-known/")) return true;
    if (!path.starts_with('/') || path.find('\\') != std::string_view::npos) return false;
    return embedded_web_file(path.substr(1)) != nullptr;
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

bool access_allowed(const AccessSource& source, const http::Request& request) {
    // A relayed call runs on this computer for another one: it never counts as this computer's own.
    const bool own_page = !request.headers.has(kRelayedHeader) && from_own_page_or_no_page(request);
    if (own_page && request.peer && is_loopback_address(*request.peer)) return true;
    if (open_to_everyone(request.path)) return true;
    GuardSettings settings = source.settings ? source.settings() : GuardSettings{};
    if (own_page && !key_needed(settings)) return true;
    auto key = presented_key(request);
    if (!key) return false;
    std::optional<std::vector<std::string>> stored;
    try {
        if (source.keys) stored = source.keys();
    } catch (const std::exception&) {
        return false;
    }
    return stored && accepts_key(*key, *stored);
}

http::Response access_refusal(std::string_view path) {
    nlohmann::json body{{"error", "access key required"}};
    if (path == "/api/auth/check") body["auth_required"] = true;
    return http::json_response(401, body);
}

namespace {

struct GuardState {
    AccessSource source;
    ReplayCache seen;  // signatures taken by this node's guard
};

// One signed request while it is answered: what its body is checked against, and how that went.
struct SignatureCheck {
    std::shared_ptr<GuardState> guard;
    std::string key;
    std::string method, target, node, ts, sig;
    bool read_started = false;  // the route began reading the body (it may have failed)
    bool verified = false;
};

int64_t guard_now(const GuardState& guard) { return guard.source.now ? guard.source.now() : unix_seconds_now(); }

SignedRequestView signed_view(const SignatureCheck& check, std::string_view body) {
    return SignedRequestView{check.method, check.target, check.node, check.ts, check.sig, body};
}

// The route's body reader, and the signature checked against the body it gives: a request that
// fails never reaches its handler.
http::asio::awaitable<std::string> read_signed_body(std::function<http::asio::awaitable<std::string>(std::size_t)> read,
                                                    std::shared_ptr<SignatureCheck> check, std::size_t limit) {
    check->read_started = true;
    std::string body;
    if (read) body = co_await read(limit);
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
    if (!check->verified) co_return access_refusal(request.path);
    response.headers.set(kReplySignatureHeader, reply_signature(check->key, check->sig));
    co_return response;
}

http::asio::awaitable<http::Response> guard_request(std::shared_ptr<GuardState> guard, http::Request& request,
                                                    const http::Next& next) {
    if (judged_by_signature(request)) co_return co_await guard_signed_request(guard, request, next);
    bool allowed;
    try {
        allowed = access_allowed(guard->source, request);
    } catch (const std::exception&) {
        allowed = false;
    }
    if (!allowed) co_return access_refusal(request.path);
    co_return co_await next(request);
}

}  // namespace

http::Layer access_guard_layer(AccessSource source) {
    auto shared = std::make_shared<GuardState>();
    shared->source = std::move(source);
    return [shared](http::Request& r, const http::Next& n) { return guard_request(shared, r, n); };
}

}  // namespace corvane
