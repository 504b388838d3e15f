// Address texts: the one URL reader (service addresses, download addresses, redirect targets, the
// window's navigation). The first byte says whether a user name is skipped as a browser does.
//
// Properties: a text is read or refused with an Error of 400 and nothing else; both forms agree;
// what is read has a lower-case scheme, a port from 1 to 65535 or the scheme's default, a target
// that starts with "/" (with an authority), and reads back to the same parts when written out again.
#include "core/common/error.hpp"
#include "core/common/text.hpp"
#include "core/common/url.hpp"
#include "fuzz/fuzz_support.hpp"

void corvane::fuzz::one_input(uint8_t choice, std::string_view text) {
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
    const std::string written = u.scheme + "://" + u.authority() + u.target;
    const std::optional<Url> back = try_parse_url(written);
    if (!back || back->host != u.host || back->port != u.port || back->target != u.target || back->ipv6 != u.ipv6)
        broken("the parts do not read back", written);
}
