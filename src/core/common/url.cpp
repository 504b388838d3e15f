/*
 * Splits address texts into scheme, host, port and request target, and judges where IP addresses
 * lead. Both public parsers run the text through read(), which fills a Url step by step and gives
 * a reason as soon as something does not fit; one parser turns that reason into an exception, the
 * other into an empty result. IP texts and socket addresses become the same byte form, which
 * carried() checks for an embedded IPv4 address before the scope tables are consulted. The
 * loopback tests build on that scope, and the host test joins the two halves by judging the host
 * of a parsed Url. The code keeps no state between calls.
 */
#include "core/common/url.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <cstring>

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
    // The cast matters where char is signed: a UTF-8 byte would be negative there and never reach
    // 0x80.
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
    // The first colon ends the scheme, so "localhost:8080" reads as scheme "localhost" with target
    // "8080" and no authority. Callers that need a host must look at has_authority or host, not
    // just at success.
    const size_t colon = url.find(':');
    if (colon == std::string_view::npos || colon == 0) return "no scheme";
    const std::string_view scheme = url.substr(0, colon);
    if (!alpha(scheme.front())) return "the scheme does not start with a letter";
    for (char c : scheme)
        if (!(alpha(c) || digit(c) || c == '+' || c == '-' || c == '.')) return "the scheme holds a character it may not";
    // Lowered before anything else uses it, since needs_host() and default_port() compare with
    // lower-case names.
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
    // The npos case is handled apart because substr() throws when the start lies past the end.
    std::string_view after = end == std::string_view::npos ? std::string_view() : rest.substr(end);
    // A reader that ends the authority only at "/", "?" or "#" (RFC 3986, and the HTTP client) takes
    // an "@" after a backslash for the end of a user part: such an address names another host there.
    if (!options.skip_userinfo && rest.substr(0, rest.find_first_of("/?#")).find('@') != std::string_view::npos)
        return "a user name or password is not accepted";
    // Reached with an "@" only under skip_userinfo, as the check above covers at least the whole
    // authority. The last "@" counts: "a@b@host" gives "host".
    if (const size_t at = authority.rfind('@'); at != std::string_view::npos) {
        authority.remove_prefix(at + 1);
        out.had_userinfo = true;
    }

    std::string_view port_text;
    bool has_port = false;
    if (authority.starts_with('[')) {
        const size_t close = authority.find(']');
        if (close == std::string_view::npos) return "an IPv6 address without its closing \"]\"";
        // inet_pton needs a terminated string, which a view into the address is not. It also
        // refuses a zone, so "[fe80::1%eth0]" does not read.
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
        // An IPv6 address without brackets fails from here on: "fe80::1" splits into host "fe80"
        // and port text ":1", which is not a number.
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
        // The digits are checked first because from_chars stops quietly at the first other
        // character and would take "80x" as 80. With digits alone, the error code is left to catch
        // numbers too large for unsigned.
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
    // A value from read() is the reason for failure, so the partly filled Url is dropped here.
    if (read(url, options, out)) return std::nullopt;
    return out;
}

Url parse_url(std::string_view url, UrlOptions options) {
    Url out;
    if (std::optional<std::string> reason = read(url, options, out))
        throw Error(fmt::format("not a valid address: {} ({})", url, *reason), 400);
    return out;
}

std::optional<IpAddress> parse_ip_address(std::string_view text) {
    // inet_pton takes only the plain forms: four decimal numbers without leading zeros, or IPv6
    // without a zone.
    const std::string copy(text);
    IpAddress out;
    if (::inet_pton(AF_INET, copy.c_str(), out.bytes.data()) == 1) return out;
    out.v6 = true;
    if (::inet_pton(AF_INET6, copy.c_str(), out.bytes.data()) == 1) return out;
    return std::nullopt;
}

std::optional<IpAddress> ip_address_of(const sockaddr& address) {
    IpAddress out;
    if (address.sa_family == AF_INET) {
        const auto& in = reinterpret_cast<const sockaddr_in&>(address).sin_addr;
        // Socket addresses hold their bytes in network order, the order inet_pton writes, so a
        // plain copy compares equal to the parsed text.
        std::memcpy(out.bytes.data(), &in, 4);
        return out;
    }
    if (address.sa_family == AF_INET6) {
        const auto& in6 = reinterpret_cast<const sockaddr_in6&>(address).sin6_addr;
        std::memcpy(out.bytes.data(), &in6, 16);
        out.v6 = true;
        return out;
    }
    return std::nullopt;
}

namespace {

// An IPv4 address from four bytes of another address.
IpAddress ipv4_from(const unsigned char* b) {
    // The twelve unused bytes stay zero, which keeps the defaulted comparison true for equal IPv4
    // addresses.
    IpAddress out;
    std::copy(b, b + 4, out.bytes.begin());
    return out;
}

bool all_zero(const unsigned char* from, const unsigned char* to) {
    return std::all_of(from, to, [](unsigned char c) { return c == 0; });
}

// How an IPv6 address carries an IPv4 one; `across` is set for the forms whose packets pass a
// translator or a tunnel.
std::optional<IpAddress> carried(const IpAddress& a, bool& across) {
    across = false;
    if (!a.v6) return std::nullopt;
    const unsigned char* b = a.bytes.data();
    // Returns before `across` is set: the mapped form alone carries an IPv4 address without
    // counting as crossing the network.
    if (all_zero(b, b + 10) && b[10] == 0xff && b[11] == 0xff) return ipv4_from(b + 12);  // ::ffff:a.b.c.d
    // The other eight bytes are zero, so the whole 96-bit prefix has to match.
    static constexpr unsigned char kNat64[12] = {0x00, 0x64, 0xff, 0x9b};
    std::optional<IpAddress> out;
    if (all_zero(b, b + 12)) {
        if (!(all_zero(b + 12, b + 15) && b[15] <= 1)) out = ipv4_from(b + 12);  // ::a.b.c.d; :: and ::1 are their own
    } else if (std::equal(b, b + 12, kNat64)) {
        out = ipv4_from(b + 12);  // 64:ff9b::a.b.c.d
    } else if (b[0] == 0x20 && b[1] == 0x02) {
        // The IPv4 address sits right after the prefix: 2002:7f00:1:: holds 7f 00 00 01, which is
        // 127.0.0.1.
        out = ipv4_from(b + 2);  // 2002:aabb:ccdd::/48
    }
    across = out.has_value();
    return out;
}

AddressScope v4_scope(const unsigned char* b) {
    if (b[0] == 127) return AddressScope::loopback;
    if (b[0] == 0) return AddressScope::unspecified;
    if (b[0] == 169 && b[1] == 254) return AddressScope::link_local;
    // The mask keeps the upper four bits, so 172.16 to 172.31 match (31 & 0xf0 is 16) and 172.32
    // does not.
    if (b[0] == 10 || (b[0] == 172 && (b[1] & 0xf0) == 16) || (b[0] == 192 && b[1] == 168))
        return AddressScope::private_net;
    // The upper two bits decide: 100.64 to 100.127 match, 100.128 does not.
    if (b[0] == 100 && (b[1] & 0xc0) == 64) return AddressScope::shared;
    if ((b[0] & 0xf0) == 224) return AddressScope::multicast;
    return AddressScope::global;
}

AddressScope v6_scope(const unsigned char* b) {
    // Through address_scope() just :: and ::1 get this far, because other addresses with twelve
    // leading zero bytes are judged as IPv4 first.
    if (all_zero(b, b + 15)) return b[15] == 1 ? AddressScope::loopback : AddressScope::unspecified;
    if (b[0] == 0xfe && (b[1] & 0xc0) == 0x80) return AddressScope::link_local;
    if ((b[0] & 0xfe) == 0xfc) return AddressScope::private_net;
    if (b[0] == 0xff) return AddressScope::multicast;
    return AddressScope::global;
}

}  // namespace

std::optional<IpAddress> carried_ipv4(const IpAddress& address) {
    bool across = false;
    return carried(address, across);
}

AddressScope address_scope(const IpAddress& address) {
    if (std::optional<IpAddress> v4 = carried_ipv4(address)) return v4_scope(v4->bytes.data());
    return address.v6 ? v6_scope(address.bytes.data()) : v4_scope(address.bytes.data());
}

bool is_loopback(const IpAddress& address) { return address_scope(address) == AddressScope::loopback; }

bool stays_on_this_computer(const IpAddress& address) {
    bool across = false;
    carried(address, across);
    return is_loopback(address) && !across;
}

bool has_parent_segment(std::string_view path) {
    // The bound includes path.size() so that an empty last segment, as in "a/", is still visited;
    // the step past it then ends the loop.
    for (std::size_t at = 0; at <= path.size();) {
        std::size_t end = path.find('/', at);
        if (end == std::string_view::npos) end = path.size();
        const std::string_view segment = path.substr(at, end - at);
        if (segment == "..") return true;
        if (segment.find('%') != std::string_view::npos) {
            // Decoded one segment at a time, after the split; a segment that does not decode is
            // not counted as "..".
            const std::optional<std::string> decoded = percent_decode(segment);
            if (decoded && *decoded == "..") return true;
        }
        at = end + 1;
    }
    return false;
}

std::string caller_of_address(std::string_view address) {
    std::optional<IpAddress> ip = parse_ip_address(address);
    if (ip && ip->v6)
        if (std::optional<IpAddress> v4 = carried_ipv4(*ip)) ip = v4;
    if (!ip) return std::string(address);
    if (!ip->v6)
        return fmt::format("{}.{}.{}.{}", ip->bytes[0], ip->bytes[1], ip->bytes[2], ip->bytes[3]);
    return hex_encode(std::string_view(reinterpret_cast<const char*>(ip->bytes.data()), 8)) + "/64";
}

bool is_loopback_host(const Url& url) {
    // An exact comparison is enough for a Url from the parsers, which lower the host; one filled
    // by hand must do the same.
    if (url.host == "localhost") return true;
    const std::optional<IpAddress> address = parse_ip_address(url.host);
    // A dotted host between brackets is no IPv4 address, nor an IPv6 one outside them.
    return address && address->v6 == url.ipv6 && stays_on_this_computer(*address);
}

std::string address_from_env(EnvName name, std::string_view fallback) {
    const char* value = env_text(name);
    // The choice comes before the trimming, so the fallback loses its trailing slashes too and
    // callers can append "/path" to either.
    std::string out = value && *value ? value : std::string(fallback);
    while (!out.empty() && out.back() == '/') out.pop_back();
    return out;
}

}  // namespace corvane
