/*
 * Checks how the text of an address becomes a Url, and how hosts and IP addresses are then judged.
 * Tables of accepted and refused texts drive parse_url, whose Url goes on to is_loopback_host,
 * while the address functions start from bare text through parse_ip_address. Refusals are compared
 * by their exact message and status, so rewording a reason in the parser shows up here. The tests
 * share no state and can run in any order.
 */
#include <gtest/gtest.h>

#include "core/common/error.hpp"
#include "core/common/url.hpp"

#include <fmt/format.h>

namespace corvane {
namespace {

TEST(Url, ReadsSchemeHostPortAndTarget) {
    struct Case {
        const char* url;
        const char* scheme;
        const char* host;
        uint16_t port;
        const char* target;
        const char* authority;
        // Rows whose host is not a bracketed IPv6 address leave this out and so expect false.
        bool ipv6 = false;
    };
    const Case cases[] = {
        {"http://127.0.0.1:8080/v1/chat?x=1#top", "http", "127.0.0.1", 8080, "/v1/chat?x=1", "127.0.0.1:8080"},
        {"HTTPS://API.Example.COM", "https", "api.example.com", 443, "/", "api.example.com"},
        {"http://example.org?q", "http", "example.org", 80, "/?q", "example.org"},
        {"ws://h:1/", "ws", "h", 1, "/", "h:1"},
        {"wss://h:65535", "wss", "h", 65535, "/", "h:65535"},
        {"http://h:/x", "http", "h", 80, "/x", "h"},
        {"http://[::1]:8080/v1", "http", "::1", 8080, "/v1", "[::1]:8080", true},
        {"https://[2001:DB8::5]", "https", "2001:db8::5", 443, "/", "[2001:db8::5]", true},
        {"http://[::ffff:127.0.0.1]/", "http", "::ffff:127.0.0.1", 80, "/", "[::ffff:127.0.0.1]", true},
        // A backslash ends the host as a browser reads it.
        {"http://127.0.0.1\\evil.example/", "http", "127.0.0.1", 80, "/\\evil.example/", "127.0.0.1"},
        {"http://bücher.example/", "http", "bücher.example", 80, "/", "bücher.example"},
        {"mailto:someone@example.org", "mailto", "", 0, "someone@example.org", ""},
        {"file:///etc/passwd", "file", "", 0, "/etc/passwd", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.url);
        const Url u = parse_url(c.url);
        EXPECT_EQ(u.scheme, c.scheme);
        EXPECT_EQ(u.host, c.host);
        EXPECT_EQ(u.port, c.port);
        EXPECT_EQ(u.target, c.target);
        EXPECT_EQ(u.authority(), c.authority);
        EXPECT_EQ(u.ipv6, c.ipv6);
    }
}

// Both ways in must refuse each row: try_parse_url gives nothing, and parse_url throws an Error
// that tells why.
TEST(Url, RefusesWhatDoesNotRead) {
    struct Case {
        const char* url;
        // The text expected between the parentheses of the message. Digits alone decide between
        // the two port reasons: 99999999999999999999 is out of range although it does not even fit
        // 64 bits, while -1 and 8o are not numbers.
        const char* reason;
    };
    const Case cases[] = {
        {"", "no scheme"},
        {"example.org/x", "no scheme"},
        {":x", "no scheme"},
        {"1http://h/", "the scheme does not start with a letter"},
        {"ht tp://h/", "the scheme holds a character it may not"},
        {"http://", "no host"},
        {"https:///path", "no host"},
        {"http:h", "no host"},
        {"http://user:pw@example.org/", "a user name or password is not accepted"},
        {"http://example.org@127.0.0.1/", "a user name or password is not accepted"},
        {"http://localhost:1@192.168.1.5:8080/", "a user name or password is not accepted"},
        // The HTTP client reads a user part "127.0.0.1\" and the host evil.example here.
        {"http://127.0.0.1\\@evil.example/", "a user name or password is not accepted"},
        {"http://[::1/", "an IPv6 address without its closing \"]\""},
        {"http://[::1]x/", "text after the IPv6 address"},
        {"http://[127.0.0.1]/", "not an IPv6 address in the brackets"},
        {"http://[fe80::1%25eth0]/", "not an IPv6 address in the brackets"},
        {"http://h:0/", "the port is not from 1 to 65535"},
        {"http://h:65536/", "the port is not from 1 to 65535"},
        {"http://h:99999999999999999999/", "the port is not from 1 to 65535"},
        {"http://h:-1/", "the port is not a number"},
        {"http://h:8o/", "the port is not a number"},
        {"http://h:1:2/", "the port is not a number"},
        {"http://a b/", "the host holds a character it may not"},
        {"http://h/a b", "the path holds a space or a control character"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.url);
        EXPECT_FALSE(try_parse_url(c.url));
        try {
            parse_url(c.url);
            // Reached only when parse_url returned. It records the failure and lets the loop go on
            // to the next row.
            ADD_FAILURE() << "read";
        } catch (const Error& e) {
            // The address is echoed unchanged, so ":x" must give "not a valid address: :x (no
            // scheme)".
            EXPECT_EQ(std::string(e.what()), fmt::format("not a valid address: {} ({})", c.url, c.reason));
            EXPECT_EQ(e.status(), 400);
        }
    }
}

// With skip_userinfo the part before the @ is dropped instead of refused, and had_userinfo tells
// the caller that there was one. Here example.org:1 is that part, so neither its name nor its port
// may end up in the Url.
TEST(Url, ReadsAUserNameAsABrowserDoesOnlyWhenAsked) {
    const UrlOptions browser{.skip_userinfo = true};
    const Url u = parse_url("http://example.org:1@127.0.0.1:7788/x", browser);
    EXPECT_EQ(u.host, "127.0.0.1");
    EXPECT_EQ(u.port, 7788);
    EXPECT_TRUE(u.had_userinfo);
    // The last @ ends the user part: a@b is dropped and ::1 is the host.
    EXPECT_EQ(parse_url("http://a@b@[::1]/", browser).host, "::1");
    // The backslash ends the host part first, so @evil.example falls into the path. Taking the @
    // first would give evil.example as the host.
    EXPECT_EQ(parse_url("http://127.0.0.1\\@evil.example/", browser).host, "127.0.0.1");
}

// Every form of an address is judged as what it leads to; only the forms a connection makes on this
// computer alone are trusted as this computer.
TEST(Url, JudgesLoopbackAddressesInEveryForm) {
    struct Case {
        const char* ip;
        bool loopback;  // is_loopback
        bool stays;     // stays_on_this_computer
    };
    const Case cases[] = {
        {"127.0.0.1", true, true},         {"127.0.0.2", true, true},
        {"127.255.255.254", true, true},   {"::1", true, true},
        {"::ffff:127.0.0.1", true, true},  {"::ffff:7f00:2", true, true},
        {"::127.0.0.1", true, false},      {"64:ff9b::7f00:1", true, false},
        {"64:ff9b::127.0.0.9", true, false}, {"2002:7f00:1::", true, false},
        {"2002:7f00:1:5::9", true, false}, {"128.0.0.1", false, false},
        {"126.255.255.255", false, false}, {"::", false, false},
        {"::2", false, false},             {"::ffff:192.0.2.7", false, false},
        {"64:ff9b::c000:207", false, false}, {"64:ff9b:1::7f00:1", false, false},
        {"2003:7f00:1::", false, false},   {"fe80::1", false, false},
    };
    for (const Case& c : cases) {
        const std::optional<IpAddress> ip = parse_ip_address(c.ip);
        // Ends the test when a row does not parse, because *ip below needs a value.
        ASSERT_TRUE(ip) << c.ip;
        EXPECT_EQ(is_loopback(*ip), c.loopback) << c.ip;
        EXPECT_EQ(stays_on_this_computer(*ip), c.stays) << c.ip;
    }
    for (const char* not_ip : {"localhost", "0127.0.0.1", "127.1", "[::1]", "fe80::1%eth0", "127.0.0.1 ", ""})
        EXPECT_FALSE(parse_ip_address(not_ip)) << not_ip;
}

TEST(Url, JudgesCarriedIPv4AddressesAsTheirIPv4) {
    using S = AddressScope;
    const std::pair<const char*, S> cases[] = {
        {"::ffff:10.0.0.1", S::private_net}, {"::10.0.0.1", S::private_net},     {"64:ff9b::a9fe:a9fe", S::link_local},
        {"2002:c0a8:101::1", S::private_net}, {"2002:808:808::", S::global},       {"64:ff9b::808:808", S::global},
        {"::0.0.0.2", S::unspecified},       {"2002:6440:1::", S::shared},        {"::ffff:224.0.0.1", S::multicast},
    };
    // The result is dereferenced unchecked, so a row added here must hold an address that parses.
    for (const auto& [text, scope] : cases) EXPECT_EQ(address_scope(*parse_ip_address(text)), scope) << text;
    EXPECT_EQ(carried_ipv4(*parse_ip_address("2002:c0a8:101::1")), parse_ip_address("192.168.1.1"));
    // ::1 is loopback in its own right and not a carrier of 0.0.0.1. A plain IPv4 address, as in
    // the next check, carries none either.
    EXPECT_FALSE(carried_ipv4(*parse_ip_address("::1")));
    EXPECT_FALSE(carried_ipv4(*parse_ip_address("10.0.0.1")));
}

// One computer is one caller however its address is written: an IPv4 address also as an IPv6 one
// carrying it, an IPv6 address by its /64 network.
TEST(Url, NamesTheCallerOfAnAddress) {
    const std::pair<const char*, const char*> cases[] = {
        {"198.51.100.7", "198.51.100.7"},
        {"::ffff:198.51.100.7", "198.51.100.7"},
        {"2002:c633:6407::1", "198.51.100.7"},
        {"2001:db8:1:2::a", "20010db800010002/64"},
        {"2001:db8:1:2:ffff::1", "20010db800010002/64"},
        {"2001:db8:1:3::a", "20010db800010003/64"},
        {"not an address", "not an address"},
        {"", ""},
    };
    for (const auto& [address, caller] : cases) EXPECT_EQ(caller_of_address(address), caller) << address;
}

TEST(Url, KnowsTheLoopbackHostsAsWritten) {
    // LOCALHOST counts because parse_url has already put the host into lower case.
    for (const char* url : {"http://127.0.0.1:1/", "http://127.0.0.2/", "http://[::1]/", "http://LOCALHOST/",
                            "http://[::ffff:127.0.0.1]/"})
        EXPECT_TRUE(is_loopback_host(parse_url(url))) << url;
    for (const char* url : {"http://[::2]/", "http://localhost.example/", "http://x.localhost/", "http://127.1/",
                            "http://[::127.0.0.1]/", "http://[64:ff9b::7f00:1]/", "http://[2002:7f00:1::]/",
                            "http://127.0.0.1.example/"})
        EXPECT_FALSE(is_loopback_host(parse_url(url))) << url;
    // A user part hides the host from one reader or another: such an address is no host of anyone's.
    EXPECT_FALSE(try_parse_url("http://localhost@192.168.1.5/"));
    EXPECT_FALSE(is_loopback_host(parse_url("http://127.0.0.1@192.168.1.5/", UrlOptions{.skip_userinfo = true})));
}

}  // namespace
}  // namespace corvane
