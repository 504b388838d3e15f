/*
 * Judges address texts for the desktop window and builds the scripts it runs in its page. The
 * internal, external and log decisions parse the address through one shared helper, and text that
 * does not parse is refused or logged as a fixed phrase. The own-origin test compares raw text
 * instead. No state is kept between calls, so they can come in any order.
 */
#include "desktop/url_policy.hpp"

#include <nlohmann/json.hpp>

#include "core/common/text.hpp"
#include "core/common/url.hpp"

namespace corvane::desktop {

const std::string_view kMicSelfTestScript =
    "navigator.mediaDevices.getUserMedia({audio:true}).then(s=>{s.getTracks().forEach(t=>t.stop());fetch('/api/"
    "selftest?mic=allowed')},e=>fetch('/api/selftest?mic='+encodeURIComponent(e.name+': '+e.message)))";

namespace {

// The address as the window's browser reads it: a user name before "@" does not hide the host.
std::optional<Url> browser_reading(std::string_view url) { return try_parse_url(url, UrlOptions{.skip_userinfo = true}); }

}  // namespace

bool is_internal_url(std::string_view url, uint16_t port) {
    const std::optional<Url> p = browser_reading(url);
    if (!p) return false;
    if (p->scheme == "ws" || p->scheme == "wss" || p->scheme == "http" || p->scheme == "https")
        return (p->host == "127.0.0.1" || p->host == "localhost") && p->port == port;
    // An object address belongs to the origin that made it.
    if (p->scheme == "blob") {
        const std::optional<Url> inner = browser_reading(p->target);
        // The inner scheme is checked before recursing, so the recursion stops after one level:
        // "blob:" around a data, about or second blob address is not internal, although a plain
        // data address is.
        return inner && (inner->scheme == "http" || inner->scheme == "https") && is_internal_url(p->target, port);
    }
    return p->scheme == "data" || p->scheme == "about";
}

bool may_open_externally(std::string_view url) {
    const std::optional<Url> p = browser_reading(url);
    if (!p) return false;
    const std::string& scheme = p->scheme;
    return scheme == "http" || scheme == "https" || scheme == "mailto" || scheme == "tel";
}

const std::string_view kAddressNotShown = "(an address that does not read)";

std::string address_for_log(std::string_view url) {
    const std::optional<Url> p = browser_reading(url);
    if (!p) return std::string(kAddressNotShown);
    if (p->has_authority) return p->scheme + "://" + p->authority();
    if (p->scheme == "blob") {
        const std::optional<Url> inner = browser_reading(p->target);
        if (inner && inner->has_authority) return "blob:" + address_for_log(p->target);
    }
    return p->scheme + ":";
}

// Stricter than is_internal_url: "localhost" does not match. The prefix ends in "/", so port 7788
// does not match an address at port 77881; the second comparison admits the origin without its
// slash.
bool is_own_origin(std::string_view url, uint16_t port) {
    std::string origin = own_address(port);
    return url.starts_with(origin) || url == origin.substr(0, origin.size() - 1);
}

std::string own_address(uint16_t port) { return "http://127.0.0.1:" + std::to_string(port) + "/"; }

// Both arguments are written as JSON, so quotes and backslashes in a file name cannot end the
// script's string early. The kind is dumped outside the try and must be valid UTF-8, or this
// throws.
std::string drag_script(std::string_view kind, const std::vector<std::string>& paths) {
    nlohmann::json list = nlohmann::json::array();
    for (const auto& p : paths) list.push_back(utf8_lossy(p));
    std::string array;
    try {
        array = list.dump();
    } catch (const nlohmann::json::exception&) {
        array = "[]";
    }
    return "window.__cvnDrag && window.__cvnDrag(" + nlohmann::json(std::string(kind)).dump() + ", " + array + ")";
}

}  // namespace corvane::desktop
