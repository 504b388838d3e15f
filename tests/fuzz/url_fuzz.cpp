// Address texts: the one URL reader (service addresses, download addresses, redirect targets, the
// window's navigation). The first byte says whether a user name is skipped as a browser does.
//
// Properties: a text is read or refused with an Error of 400 and nothing else; both forms agree;
// what is read has a lower-case scheme, a port from 1 to 65535 or the scheme's default, a target
// that starts with "/" (with an authority), and reads back to the same parts when written out again;
// read for a connection, no "@" stands before the authority's end as the HTTP client sees it. The
// text read as an IP address: an address that stays on this computer is loopback, a carried IPv4
// address is IPv4, and a host judged this computer is "localhost" or such an address.
#include "core/common/error.hpp"
#include "core/common/text.hpp"
#include "core/common/url.hpp"
#include "fuzz/fuzz_support.hpp"

void corvane::fuzz::one_input(uint8_t choice, std::string_view text) {
    if (const std::optional<IpAddress> ip = parse_ip_address(text)) {
        if (stays_on_this_computer(*ip) && !is_loopback(*ip)) broken("stays on this computer but is no loopback", text);
        if (const std::optional<IpAddress> v4 = carried_ipv4(*ip); v4 && (v4->v6 || !ip->v6))
            broken("a carried address that is no IPv4 one", text);
    }
    const UrlOptions options{.skip_userinfo = (choice & 1) != 0};
    std::optional<Url> read;
    try {
        read = parse_url(text, options);
    } catch (const Error& e) {
        if (e.status() != 400 || !std::string_view(e.what()).starts_with("not a valid address: "))
            broken("a refusal of another kind", e.what());
    }
    const std::optional<Url> again = try_parse_url(text, options);
    if (read.has_value() != again.has_value()) broken("the two forms disagree", text);
    if (!read) return;
    const Url& u = *read;
    if (u.scheme.empty() || ascii_lower(u.scheme) != u.scheme) broken("the scheme is not lower case", text);
    if (ascii_lower(u.host) != u.host) broken("the host is not lower case", text);
    if (!u.port_written && u.port != default_port(u.scheme)) broken("a port that was not written", text);
    if (u.port_written && u.port == 0) broken("port 0 was read", text);
    if (!u.has_authority) return;
    if (!u.target.starts_with('/')) broken("a target without its \"/\"", text);
    if (!options.skip_userinfo) {
        const std::string_view rest = text.substr(text.find("//") + 2);
        if (rest.substr(0, rest.find_first_of("/?#")).find('@') != std::string_view::npos)
            broken("a user part another reader sees", text);
    }
    if (is_loopback_host(u)) {
        const std::optional<IpAddress> ip = parse_ip_address(u.host);
        if (u.host != "localhost" && !(ip && stays_on_this_computer(*ip))) broken("a host taken for this computer", text);
    }
    const std::string written = u.scheme + "://" + u.authority() + u.target;
    const std::optional<Url> back = try_parse_url(written);
    if (!back || back->host != u.host || back->port != u.port || back->target != u.target || back->ipv6 != u.ipv6)
        broken("the parts do not read back", written);
}
