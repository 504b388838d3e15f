// The one reader of address texts ("http://host:port/path?query"): it splits an address into its
// scheme, host, port and request target, for every place that needs one of those parts.
//
// What holds after a successful read: the scheme and the host are lower case; an IPv6 host is given
// without its brackets (and `ipv6` is set); the port is the written one (1..65535) or the scheme's
// default (http and ws 80, https and wss 443, ftp 21; 0 for a scheme without one). An address with
// a user name or password ("http://user@host/") is refused unless the caller asks to read it as a
// browser does (the host after the last "@"): such an address names one host to a person and may
// name another to a reader that splits it differently. So is, for the same reason, one with an "@"
// after a backslash ("http://127.0.0.1\@example.org/": a browser reads 127.0.0.1, the HTTP client
// example.org).
//
// It never resolves names and never percent-decodes: a host is compared as written, so that a test
// of the host ("127.0.0.1", "::1") sees exactly what a connection would be made to.
//
// It is also the one judge of IP addresses (where an address leads: loopback, private, link-local
// and so on), for every place that trusts or refuses an address: a caller's, a host's, a resolved
// one. The IPv6 forms that carry an IPv4 address (mapped, compatible, NAT64, 6to4) are judged as the
// IPv4 address they carry.
#pragma once
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/common/env_settings.hpp"

struct sockaddr;

namespace corvane {

struct Url {
    std::string scheme;  // lower case, without ":"
    // Whether "//" and an authority follow the scheme ("mailto:x" has none: host empty, port 0).
    bool has_authority = false;
    std::string host;    // lower case; an IPv6 address without brackets
    bool ipv6 = false;
    uint16_t port = 0;   // written or the scheme's default; 0 when neither
    bool port_written = false;
    bool had_userinfo = false;  // a user name was skipped (only with UrlOptions::skip_userinfo)
    // The path and query as a request line carries them ("/" when the address has no path); the
    // fragment is left out. For an address without authority: everything after the scheme's ":".
    std::string target;

    // "host" or "host:port" as a Host header or a person would write it (IPv6 in brackets); the
    // port only when it was written.
    std::string authority() const;
};

struct UrlOptions {
    // Read "user:pass@host" as a browser does, the host being what follows the last "@", instead of
    // refusing it. For judging where a browser will go; never for making a connection.
    bool skip_userinfo = false;
};

// Reads the address; throws Error("not a valid address: <url> (<reason>)") when it does not read.
Url parse_url(std::string_view url, UrlOptions options = {});

// The same, nothing when it does not read.
std::optional<Url> try_parse_url(std::string_view url, UrlOptions options = {});

// The default port of a scheme (lower case): 80, 443, 21, or 0 when none is known.
uint16_t default_port(std::string_view scheme);

// An IP address by its bytes: an IPv4 address in the first four (`v6` false), or an IPv6 address.
struct IpAddress {
    std::array<unsigned char, 16> bytes{};
    bool v6 = false;
    bool operator==(const IpAddress&) const = default;
};

// An IPv4 address in dotted decimal (four numbers 0-255, no leading zeros) or an IPv6 address in its
// text form, without brackets or zone; nothing for anything else, a name included.
std::optional<IpAddress> parse_ip_address(std::string_view text);

// The IP address of an IPv4 or IPv6 socket address; nothing for another family.
std::optional<IpAddress> ip_address_of(const sockaddr& address);

// The IPv4 address an IPv6 address carries: IPv4-mapped ::ffff:a.b.c.d, IPv4-compatible ::a.b.c.d
// (:: and ::1 excepted), NAT64 64:ff9b::a.b.c.d and 6to4 2002:aabb:ccdd::/48; nothing for any other
// address, and for an IPv4 one.
std::optional<IpAddress> carried_ipv4(const IpAddress& address);

// Where an IP address leads, by its number alone (an address that carries an IPv4 address is judged
// as that address).
enum class AddressScope {
    global,       // anywhere else
    loopback,     // 127.0.0.0/8, ::1
    unspecified,  // 0.0.0.0/8, ::
    link_local,   // 169.254.0.0/16, fe80::/10
    private_net,  // 10/8, 172.16/12, 192.168/16, fc00::/7
    shared,       // 100.64.0.0/10 (carrier-grade NAT)
    multicast,    // 224.0.0.0/4, ff00::/8
    unknown,      // not an IPv4 or IPv6 address
};

AddressScope address_scope(const IpAddress& address);

// The one loopback judgement: the address's scope is loopback (127.0.0.0/8, ::1, or an IPv6 form
// carrying a 127.x.x.x address: "127.0.0.2", "::ffff:127.0.0.1", "::127.0.0.1", "64:ff9b::7f00:1",
// "2002:7f00:1::" all are).
bool is_loopback(const IpAddress& address);

// Whether a connection to or from the address stays on this computer: a loopback address, less the
// carrying forms whose packets pass a translator or a tunnel (compatible, NAT64, 6to4), which reach
// another machine's loopback or come in over the network. IPv4-mapped addresses stay (they are an
// IPv6 socket's own spelling of an IPv4 address). The judgement wherever an address is trusted: a
// caller's address, or a host that may be sent a key over plain http.
bool stays_on_this_computer(const IpAddress& address);

// The caller an address names, for counting what one caller does (refusals, attempts): an IPv4
// address in dotted decimal, also one an IPv6 address carries; the /64 network of any other IPv6
// address as its first 8 bytes in hex and "/64" ("20010db800010002/64"), since one computer commonly
// holds a whole /64 and may call from any address in it; the text unchanged when it is no IP address.
// The result holds no newline unless the text did.
std::string caller_of_address(std::string_view address);

// Whether a path has a segment that leads up a level: "..", as it stands or percent-encoded ("%2e%2E",
// ".%2e"), which a server or a client resolving dot segments takes to the folder above. The whole
// text counts as path: cut the query off first where there is one.
bool has_parent_segment(std::string_view path);

// Whether the host is this computer as written: exactly "localhost", or an IP address that stays on
// this computer. Names are not resolved ("localhost.example" is a name like any other).
bool is_loopback_host(const Url& url);

// An outside service's base address: the environment variable `name` when it is set and not empty
// (so that tests point the service at a local fake), else `fallback`; trailing "/" removed.
std::string address_from_env(EnvName name, std::string_view fallback);

}  // namespace corvane
