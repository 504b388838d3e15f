#include "desktop/url_policy.hpp"

#include <cctype>

#include <nlohmann/json.hpp>

#include "core/common/text.hpp"

namespace corvane::desktop {

const std::string_view kMicSelfTestScript =
    "navigator.mediaDevices.getUserMedia({audio:true}).then(s=>{s.getTracks().forEach(t=>t.stop());fetch('/api/"
    "selftest?mic=allowed')},e=>fetch('/api/selftest?mic='+encodeURIComponent(e.name+': '+e.message)))";

UrlParts url_parts(std::string_view url) {
    UrlParts parts;
    auto colon = url.find(':');
    if (colon == std::string_view::npos || colon == 0) return parts;
    for (char c : url.substr(0, colon))
        if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.')) return parts;
    parts.scheme = ascii_lower(url.substr(0, colon));
    std::string_view rest = url.substr(colon + 1);
    if (!rest.starts_with("//")) return parts;
    rest.remove_prefix(2);
    auto end = rest.find_first_of("/?#\\");
    std::string_view authority = rest.substr(0, end);
    if (auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
    std::string_view host;
    if (authority.starts_with('[')) {
        auto close = authority.find(']');
        host = authority.substr(1, close == std::string_view::npos ? std::string_view::npos : close - 1);
    } else {
        host = authority.substr(0, authority.find(':'));
    }
    parts.host = ascii_lower(host);
    parts.has_host = true;
    return parts;
}

bool is_internal_url(std::string_view url) {
    UrlParts p = url_parts(url);
    if (p.scheme == "ws" || p.scheme == "wss" || p.scheme == "http" || p.scheme == "https")
        return p.has_host && (p.host == "127.0.0.1" || p.host == "localhost");
    return p.scheme == "data" || p.scheme == "blob" || p.scheme == "about";
}

bool may_open_externally(std::string_view url) {
    std::string scheme = url_parts(url).scheme;
    return scheme == "http" || scheme == "https" || scheme == "mailto" || scheme == "tel";
}

bool is_own_origin(std::string_view url, uint16_t port) {
    std::string origin = own_address(port);
    return url.starts_with(origin) || url == origin.substr(0, origin.size() - 1);
}

std::string own_address(uint16_t port) { return "http://127.0.0.1:" + std::to_string(port) + "/"; }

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
