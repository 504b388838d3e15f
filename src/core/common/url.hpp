// The one reader of address texts ("http://host:port/path?query"): it splits an address into its
// scheme, host, port and request target, for every place that needs one of those parts.
//
// What holds after a successful read: the scheme and the host are lower case; an IPv6 host is given
// without its brackets (and `ipv6` is set); the port is the written one (1..65535) or the scheme's
// default (http and ws 80, https and wss 443, ftp 21; 0 for a scheme without one). An address with
// a user name or password ("http://user@host/") is refused unless the caller asks to read it as a
// browser does (the host after the last "@"): such an address names one host to a person and may
// name another to a reader that splits it differently.
//
// It never resolves names and never percent-decodes: a host is compared as written, so that a test
// of the host ("127.0.0.1", "::1") sees exactly what a connection would be made to.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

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

// Whether the host is this computer's loopback address as written ("127.0.0.1", "::1",
// "localhost"). Names are not resolved.
bool is_loopback_host(const Url& url);

// An outside service's base address: the environment variable `name` when it is set and not empty
// (so that tests point the service at a local fake), else `fallback`; trailing "/" removed.
std::string address_from_env(const char* name, std::string_view fallback);

}  // namespace corvane
