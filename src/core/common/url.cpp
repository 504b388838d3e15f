#include "core/common/url.hpp"

#include <arpa/inet.h>

#include <charconv>
#include <cstdlib>

#include <fmt/format.h>

#include "core/common/error.hpp"
#include "core/common/text.hpp"

namespace corvane {

namespace {

bool alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool digit(char c) { return c >= '0' && c <= '9'; }

// A character a host name may hold (RFC 3986 reg-name: unreserved, sub-delims, percent escapes),
// and the bytes of a name in UTF-8 ("bücher.example").
bool host_char(char c) {
    if (alpha(c) || digit(c) || static_cast<unsigned char>(c) >= 0x80) return true;
    switch (c) {
        case '-': case '.': case '_': case '~': case '%': case '!': case '$': case '&': case '\'':
        case '(': case ')': case '*': case '+': case ',': case ';': case '=':
            return true;
        default:
            return false;
    }
}

bool needs_host(std::string_view scheme) {
    return scheme == "http" || scheme == "https" || scheme == "ws" || scheme == "wss" || scheme == "ftp";
}

// Why the address does not read, or nothing; fills `out` as it goes.
std::optional<std::string> read(std::string_view url, const UrlOptions& options, Url& out) {
    const size_t colon = url.find(':');
    if (colon == std::string_view::npos || colon == 0) return "no scheme";
    const std::string_view scheme = url.substr(0, colon);
    if (!alpha(scheme.front())) return "the scheme does not start with a letter";
    for (char c : scheme)
        if (!(alpha(c) || digit(c) || c == '+' || c == '-' || c == '.')) return "the scheme holds a character it may not";
    out.scheme = ascii_lower(scheme);
    std::string_view rest = url.substr(colon + 1);
    if (!rest.starts_with("//")) {
        if (needs_host(out.scheme)) return "no host";
        out.target = std::string(rest);
        return std::nullopt;
    }
    rest.remove_prefix(2);
    out.has_authority = true;
    // A backslash ends the authority as a browser reads it, so that no reader sees another host.
    const size_t end = rest.find_first_of("/?#\\");
    std::string_view authority = rest.substr(0, end);
    std::string_view after = end == std::string_view::npos ? std::string_view() : rest.substr(end);
    if (const size_t at = authority.rfind('@'); at != std::string_view::npos) {
        if (!options.skip_userinfo) return "a user name or password is not accepted";
        authority.remove_prefix(at + 1);
        out.had_userinfo = true;
    }

    std::string_view port_text;
    bool has_port = false;
    if (authority.starts_with('[')) {
        const size_t close = authority.find(']');
        if (close == std::string_view::npos) return "an IPv6 address without its closing \"]\"";
        const std::string literal(authority.substr(1, close - 1));
        in6_addr address{};
        if (::inet_pton(AF_INET6, literal.c_str(), &address) != 1) return "not an IPv6 address in the brackets";
        out.host = ascii_lower(literal);
        out.ipv6 = true;
        std::string_view tail = authority.substr(close + 1);
        if (!tail.empty()) {
            if (tail.front() != ':') return "text after the IPv6 address";
            port_text = tail.substr(1);
            has_port = true;
        }
    } else {
        const size_t port_colon = authority.find(':');
        const std::string_view host = authority.substr(0, port_colon);
        for (char c : host)
            if (!host_char(c)) return "the host holds a character it may not";
        out.host = ascii_lower(host);
        if (port_colon != std::string_view::npos) {
            port_text = authority.substr(port_colon + 1);
            has_port = true;
        }
    }
    if (out.host.empty() && needs_host(out.scheme)) return "no host";

    out.port = default_port(out.scheme);
    // An empty port ("host:/") is the scheme's default, as browsers read it.
    if (has_port && !port_text.empty()) {
        unsigned value = 0;
        for (char c : port_text)
            if (!digit(c)) return "the port is not a number";
        auto [ptr, ec] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), value);
        if (ec != std::errc() || value < 1 || value > 65535) return "the port is not from 1 to 65535";
        out.port = static_cast<uint16_t>(value);
        out.port_written = true;
    }

    after = after.substr(0, after.find('#'));
    out.target = std::string(after);
    if (out.target.empty() || out.target.front() != '/') out.target.insert(0, "/");
    for (char c : out.target)
        if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7f) return "the path holds a space or a control character";
    return std::nullopt;
}

}  // namespace

std::string Url::authority() const {
    std::string out = ipv6 ? "[" + host + "]" : host;
    if (port_written) out += ":" + std::to_string(port);
    return out;
}

uint16_t default_port(std::string_view scheme) {
    if (scheme == "http" || scheme == "ws") return 80;
    if (scheme == "https" || scheme == "wss") return 443;
    if (scheme == "ftp") return 21;
    return 0;
}

std::optional<Url> try_parse_url(std::string_view url, UrlOptions options) {
    Url out;
    if (read(url, options, out)) return std::nullopt;
    return out;
}

Url parse_url(std::string_view url, UrlOptions options) {
    Url out;
    if (std::optional<std::string> reason = read(url, options, out))
        throw Error(fmt::format("not a valid address: {} ({})", url, *reason), 400);
    return out;
}

bool is_loopback_host(const Url& url) {
    return url.host == "127.0.0.1" || url.host == "::1" || url.host == "localhost";
}

std::string address_from_env(const char* name, std::string_view fallback) {
    const char* value = std::getenv(name);
    std::string out = value && *value ? value : std::string(fallback);
    while (!out.empty() && out.back() == '/') out.pop_back();
    return out;
}

}  // namespace corvane
