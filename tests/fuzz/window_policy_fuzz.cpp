// The desktop window's address policy: every address the page asks the window to show or to open in
// a window of its own. The first byte picks the port the node listens on.
//
// Properties: an internal address is the node's own origin (ws, wss, http or https on exactly
// "127.0.0.1" or "localhost" at that port), an object address of that origin, or a data or about
// address; nothing else stays in the window. Only http, https, mailto and tel go to the desktop.
#include "core/common/url.hpp"
#include "desktop/url_policy.hpp"
#include "fuzz/fuzz_support.hpp"

namespace {

bool own_origin(const corvane::Url& u, uint16_t port) {
    const bool web = u.scheme == "http" || u.scheme == "https" || u.scheme == "ws" || u.scheme == "wss";
    return web && (u.host == "127.0.0.1" || u.host == "localhost") && u.port == port;
}

}  // namespace

void corvane::fuzz::one_input(uint8_t choice, std::string_view text) {
    const uint16_t ports[] = {7788, 80, 443, 3000};
    const uint16_t port = ports[choice % 4];
    const std::optional<Url> read = try_parse_url(text, UrlOptions{.skip_userinfo = true});
    const bool internal = desktop::is_internal_url(text, port);
    if (internal) {
        if (!read) broken("an address that does not read stays in the window", text);
        const Url& u = *read;
        if (u.scheme == "blob") {
            const std::optional<Url> inner = try_parse_url(u.target, UrlOptions{.skip_userinfo = true});
            if (!inner || !own_origin(*inner, port) || (inner->scheme != "http" && inner->scheme != "https"))
                broken("an object address of another origin stays in the window", text);
        } else if (u.scheme != "data" && u.scheme != "about" && !own_origin(u, port)) {
            broken("another origin stays in the window", text);
        }
    } else if (read && own_origin(*read, port)) {
        broken("the node's own page is sent away", text);
    }
    if (desktop::may_open_externally(text)) {
        if (!read) broken("an address that does not read goes to the desktop", text);
        const std::string& s = read->scheme;
        if (s != "http" && s != "https" && s != "mailto" && s != "tel") broken("a scheme the desktop must not get", text);
    }
}
