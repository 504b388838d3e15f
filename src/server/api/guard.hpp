// The access guard: which requests may reach their handler without an access key.
//
// A caller on this computer passes unless require_auth is on, which asks every caller for a key, this
// computer's own browser included; a caller from elsewhere needs one of the account's access keys
// unless the node listens on a loopback address only and no key is demanded. Without a key a caller
// from elsewhere reaches the web files (every path outside "/api/": the page's files, the active
// interface pack's, and the page itself for its own addresses such as "/c/<id>") and the entry points
// that outside services call with their own proof (the MCP endpoint checks its own key). Every path
// under "/api/" but those entry points needs a key: the guard reads the same path text the router
// matches (parse_target, once per request), and no route outside "/api/" but the exempt ones exists,
// so no spelling of an API path reaches its handler without one. Whether the node listens on
// loopback is judged by the address its listener is bound to, never by the settings: a changed bind
// applies on the next start, and until then the one in force decides. A request whose Host is not a
// loopback name, whose Origin is not this node's own page, or that its browser says comes from
// another site (Sec-Fetch-Site: cross-site: a page in the person's browser, or a name rebound to this
// computer) never passes without a key, whatever the settings. An empty key never matches. Every
// judgement of an address is core/common/url's.
//
// A request that passes without having proven anything (a path open to everyone, most often an exempt
// route whose handler checks the caller's own proof, or a signature still to be checked against the
// body) is marked Request::unproven_caller, so that the server core bounds what such bodies hold.
//
// Calls from the account's other computers are signed (core/common/signed_request.hpp). Outside the
// key-exempt paths a request bearing x-cvn-sig is judged by its signature alone, wherever it comes
// from, loopback included: checked with this computer's account access key, it passes as a caller
// from elsewhere holding a key, and its answer carries x-cvn-reply; a bad, stale or replayed one is
// refused. The body is part of the signature, so it is checked when the route reads it, before the
// handler runs. A request bearing x-cvn-relayed is always a caller from elsewhere: those headers
// only ever lower rights.
#pragma once
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "server/api/router.hpp"

namespace corvane {

// What the guard judges by: the address the node's listener is bound to and the running
// configuration's require_auth.
struct GuardSettings {
    std::string bind = "0.0.0.0";
    bool require_auth = false;
};

struct NodeContext;

// What the guard judges a request of the running node by: the address its listener is bound to and
// the running configuration's require_auth.
GuardSettings guard_settings(const NodeContext& node);

// Where the guard reads its inputs, on every request that needs them.
struct AccessSource {
    // The bound address and the running require_auth.
    std::function<GuardSettings()> settings;
    // The access keys' values as kept in memory (the stored ones and the desktop window's own);
    // nothing when they cannot be had.
    std::function<std::optional<std::vector<std::string>>()> keys;
    // This computer's account access key (the secret api_key_account) as kept in memory; nothing
    // when there is none, and then every signed request is refused.
    std::function<std::optional<std::string>()> account_key;
    // Unix seconds that signatures are judged by; the system clock when unset.
    std::function<int64_t()> now;
};

// Whether callers from elsewhere need a key: require_auth on, or bind not exactly "127.0.0.1",
// "localhost" or "::1".
bool key_needed(const GuardSettings& settings);

// A caller's address that is this computer's own: an IP address that stays on this computer
// (stays_on_this_computer: 127.0.0.0/8, ::1, ::ffff:127.x.x.x; never a translated or tunnelled form).
bool is_loopback_address(std::string_view address);

// A Host header naming this computer: an authority alone (no user part, path or query) whose host is
// a loopback host (is_loopback_host: "localhost" in any case, 127.x.x.x, [::1]), with or without a
// port.
bool is_loopback_host(std::string_view host);

// An Origin that is this node's own page: exactly "http://" and a loopback host with the node's port
// (http://127.0.0.1:<port>, http://localhost:<port>, http://[::1]:<port>; the port may be left out
// when it is 80).
bool is_own_origin(std::string_view origin, uint16_t port);

// Whether the request's Host (when it has one) is a loopback name, its Origin (when it has one) is
// this node's own page and its Sec-Fetch-Site (when it has one) is not "cross-site" unless its
// Referer is this node's own page under another loopback name: no web page elsewhere, and no name
// rebound to this computer, sent it.
bool from_own_page_or_no_page(const http::Request& request);

// Whether the request comes from this computer (its address, Host and Origin all say so) and bears
// neither x-cvn-sig nor x-cvn-relayed.
bool is_local_caller(const http::Request& request);

// The key the caller presents: a "Bearer " authorization header of visible ASCII, else the first
// "key=" piece of the query, not decoded.
std::optional<std::string> presented_key(const http::Request& request);

// Equal length and equal bytes, comparing every byte of an equal-length candidate.
bool same_key(std::string_view a, std::string_view b);

// Whether a presented key is one of the stored keys: never when it is empty; every stored key is
// compared in constant time.
bool accepts_key(std::string_view presented, const std::vector<std::string>& stored);

// The routes that pass without a key: under "/api/hooks/", "/api/sync/peer/" or "/account/" (the
// hosted account service, which checks its own tokens), or exactly "/api/oauth/google/callback",
// "/api/phone/events" or "/mcp".
bool exempt_from_key(std::string_view path);

// The paths a caller from elsewhere may ask without a key: the exempt routes and every path that
// begins with "/" but not with "/api/" (the web files answer those, whatever the method).
bool open_to_everyone(std::string_view path);

// Whether the guard judges the request by its signature: it bears x-cvn-sig and its path is not
// exempt from the key (the exempt routes check their own proof).
bool judged_by_signature(const http::Request& request);

// The node id a request was signed by (x-cvn-node), for a request the guard judged by its signature:
// one that reaches a handler has been verified. Nothing for any other request. A handler whose body
// names a node id compares it with this one.
std::optional<std::string> signed_caller(const http::Request& request);

// Whether the request may go on. A request judged by its signature is not judged here.
bool access_allowed(const AccessSource& source, const http::Request& request);

// 401 {"error": "access key required"}, with "auth_required": true on "/api/auth/check".
http::Response access_refusal(std::string_view path);

http::Layer access_guard_layer(AccessSource source);

}  // namespace corvane
