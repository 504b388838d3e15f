// Where the web tools may connect: the address table, and the filtering proxy the browser runs
// through (its head readers, and what it refuses, relays and tunnels between local sockets).
#include "core/tools/web_address.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "core/common/blocking.hpp"
#include "core/tools/web_proxy.hpp"
#include "support/error_of.hpp"
#include "support/fake_http_server.hpp"
#include "support/run_async.hpp"

namespace corvane {
namespace {

using test::error_of;
using test::FakeHttpServer;
using test::FakeReply;

// A socket address from an IPv4 or IPv6 text.
sockaddr_storage address(const std::string& ip, uint16_t port = 80) {
    // The storage is large enough for either family and starts zeroed, so fields not set below,
    // such as the IPv6 scope id and flow label, stay 0.
    sockaddr_storage out{};
    if (ip.find(':') == std::string::npos) {
        auto& in = reinterpret_cast<sockaddr_in&>(out);
        in.sin_family = AF_INET;
        in.sin_port = htons(port);
        // inet_pton returns 1 only when it could read the text. A mistyped table entry fails here,
        // instead of being tested as the zeroed address 0.0.0.0.
        EXPECT_EQ(::inet_pton(AF_INET, ip.c_str(), &in.sin_addr), 1) << ip;
    } else {
        auto& in6 = reinterpret_cast<sockaddr_in6&>(out);
        in6.sin6_family = AF_INET6;
        in6.sin6_port = htons(port);
        EXPECT_EQ(::inet_pton(AF_INET6, ip.c_str(), &in6.sin6_addr), 1) << ip;
    }
    return out;
}

// The result refers into the argument. A temporary from address() lasts only to the end of the
// full expression, so keep the storage in a named variable if the reference is needed longer.
const sockaddr& as_sockaddr(const sockaddr_storage& s) { return reinterpret_cast<const sockaddr&>(s); }

TEST(WebAddress, ScopesOfAddresses) {
    using S = AddressScope;
    const std::pair<const char*, S> cases[] = {
        {"127.0.0.1", S::loopback},        {"127.255.0.9", S::loopback},      {"::1", S::loopback},
        {"::ffff:127.0.0.1", S::loopback}, {"0.0.0.0", S::unspecified},       {"0.1.2.3", S::unspecified},
        {"::", S::unspecified},            {"::ffff:0.0.0.0", S::unspecified}, {"169.254.169.254", S::link_local},
        {"fe80::1", S::link_local},        {"febf::1", S::link_local},         {"::ffff:169.254.169.254", S::link_local},
        {"10.0.0.1", S::private_net},      {"172.16.0.1", S::private_net},     {"172.31.255.255", S::private_net},
        {"192.168.1.1", S::private_net},   {"fc00::1", S::private_net},        {"fd12:3456::1", S::private_net},
        {"::ffff:192.168.0.1", S::private_net}, {"100.64.0.1", S::shared},     {"100.127.255.255", S::shared},
        {"224.0.0.1", S::multicast},       {"239.255.255.250", S::multicast},  {"ff02::1", S::multicast},
        {"8.8.8.8", S::global},            {"172.15.255.255", S::global},      {"172.32.0.1", S::global},
        {"100.63.255.255", S::global},     {"100.128.0.1", S::global},         {"169.253.0.1", S::global},
        {"192.0.2.1", S::global},          {"2001:db8::1", S::global},         {"fec0::1", S::global},
        {"::ffff:8.8.8.8", S::global},     {"::2", S::unspecified},           {"::127.0.0.1", S::loopback},
        {"64:ff9b::7f00:1", S::loopback},  {"2002:7f00:1::", S::loopback},     {"64:ff9b::c0a8:101", S::private_net},
        {"2002:a9fe:a9fe::", S::link_local}, {"64:ff9b::808:808", S::global},
    };
    for (const auto& [ip, scope] : cases) EXPECT_EQ(address_scope(as_sockaddr(address(ip))), scope) << ip;
    // A family that is neither IPv4 nor IPv6 must give unknown, not a scope read from bytes that
    // hold no IP address.
    sockaddr unix_address{};
    unix_address.sa_family = AF_UNIX;
    EXPECT_EQ(address_scope(unix_address), S::unknown);
}

// Each row is judged with web_local off and on, against the same node port 7788 and the same two
// interface addresses. The setting opens loopback, private and own addresses; it opens neither the
// node's own port nor the link-local, shared, multicast and unspecified ranges.
TEST(WebAddress, WhatTheToolsRefuse) {
    const std::string local(kLocalAddressRefusal);
    const std::string node(kOwnAddressRefusal);
    // Stands for "no refusal" in the table, so that a row can hold plain strings where the
    // function returns an empty optional.
    const std::string ok = "(passes)";
    // This computer's interfaces, as if it had these two.
    std::vector<std::string> own;
    for (const char* ip : {"203.0.113.5", "192.168.1.20"}) {
        const sockaddr_storage a = address(ip);
        own.emplace_back(reinterpret_cast<const char*>(&reinterpret_cast<const sockaddr_in&>(a).sin_addr), 4);
    }
    struct Case {
        const char* ip;
        uint16_t port;
        std::string off;  // web_local off
        std::string on;   // web_local on
    };
    const Case cases[] = {
        {"93.184.216.34", 80, ok, ok},
        {"93.184.216.34", 7788, ok, ok},  // the node's port elsewhere is someone else's
        {"2606:2800::1", 443, ok, ok},
        {"127.0.0.1", 8080, local, ok},
        {"::1", 8080, local, ok},
        {"::ffff:127.0.0.1", 8080, local, ok},
        {"10.1.2.3", 80, local, ok},
        {"fd00::5", 80, local, ok},
        {"203.0.113.5", 80, local, ok},  // an own interface address that looks public
        {"127.0.0.1", 7788, node, node},
        {"::ffff:127.0.0.1", 7788, node, node},
        // IPv6 forms that carry 127.0.0.1 reach this computer through a translator or a tunnel.
        {"::127.0.0.1", 7788, node, node},
        {"64:ff9b::7f00:1", 7788, node, node},
        {"2002:7f00:1::", 8080, local, ok},
        {"64:ff9b::a9fe:a9fe", 80, local, local},
        {"0.0.0.0", 7788, node, node},
        {"192.168.1.20", 7788, node, node},
        {"192.168.1.21", 7788, local, ok},  // another computer of the network on the same port
        {"0.0.0.0", 80, local, local},
        {"169.254.169.254", 80, local, local},
        {"::ffff:169.254.169.254", 80, local, local},
        {"fe80::1", 80, local, local},
        {"100.100.100.100", 80, local, local},
        {"224.0.0.251", 80, local, local},
        {"ff05::2", 80, local, local},
    };
    for (const Case& c : cases) {
        const sockaddr_storage a = address(c.ip, c.port);
        for (const bool web_local : {false, true}) {
            const std::optional<std::string> refusal = web_address_refusal(as_sockaddr(a), WebReach{web_local, 7788}, own);
            EXPECT_EQ(refusal.value_or(ok), web_local ? c.on : c.off) << c.ip << " port " << c.port << " web_local " << web_local;
        }
    }
    // Before the node listens, no port is its own.
    EXPECT_EQ(web_address_refusal(as_sockaddr(address("127.0.0.1", 7788)), WebReach{true, 0}, own), std::nullopt);
}

// The parser splits a head into method, host, port and target, and forwarded_request_head builds
// from that what the server is sent. The expected heads are compared whole, so an extra, missing
// or reordered header fails.
TEST(WebProxyHeads, RequestsItTakes) {
    const ProxyRequest tunnel = parse_proxy_request("CONNECT example.org:443 HTTP/1.1\r\nHost: example.org:443\r\n\r\n");
    EXPECT_EQ(tunnel.method, "CONNECT");
    EXPECT_EQ(tunnel.host, "example.org");
    EXPECT_EQ(tunnel.port, 443);
    EXPECT_EQ(tunnel.target, "");
    // The brackets only mark off the port in the request line; the host is kept without them.
    const ProxyRequest six = parse_proxy_request("CONNECT [::1]:8443 HTTP/1.1\r\n\r\n");
    EXPECT_EQ(six.host, "::1");
    EXPECT_EQ(six.port, 8443);

    // One request covers several rules: the scheme matches in any letter case, the host keeps its
    // case, and a missing port becomes 80.
    const ProxyRequest plain = parse_proxy_request(
        "GET HTTP://Example.org/a/b?c=d HTTP/1.1\r\nHost: Example.org\r\nProxy-Connection: keep-alive\r\n"
        "Connection: keep-alive, X-Hop\r\nX-Hop: 1\r\nAccept:  text/html \r\n\r\n");
    EXPECT_EQ(plain.host, "Example.org");
    EXPECT_EQ(plain.port, 80);
    EXPECT_EQ(plain.target, "/a/b?c=d");
    // X-Hop is dropped because the Connection header names it, which makes it a header for this
    // hop only. Proxy-Connection goes too, the spaces around the Accept value are trimmed, and the
    // proxy's own "Connection: close" comes last.
    EXPECT_EQ(forwarded_request_head(plain),
              "GET /a/b?c=d HTTP/1.1\r\nHost: Example.org\r\nAccept: text/html\r\nConnection: close\r\n\r\n");
    // A query without a path gets a slash in front. The missing Host header is built from the URL,
    // with the brackets and the port 8080 put back, and the HTTP/1.0 request goes on as HTTP/1.1.
    const ProxyRequest bare = parse_proxy_request("GET http://[::1]:8080?q HTTP/1.0\r\n\r\n");
    EXPECT_EQ(bare.target, "/?q");
    EXPECT_EQ(forwarded_request_head(bare), "GET /?q HTTP/1.1\r\nHost: [::1]:8080\r\nConnection: close\r\n\r\n");

    // Port numbers are tried just outside the range 1 to 65535, with 0 and 65536, and also as an
    // empty text after the colon.
    for (const char* refused : {
             "GET /relative HTTP/1.1\r\n\r\n",                       // origin-form: not a proxy request
             "GET https://example.org/ HTTP/1.1\r\n\r\n",            // https goes through a tunnel
             "GET http://user@example.org/ HTTP/1.1\r\n\r\n",        // no user part
             "GET http://example.org/#frag HTTP/1.1\r\n\r\n",
             "GET http://:80/ HTTP/1.1\r\n\r\n",
             "GET http://example.org:0/ HTTP/1.1\r\n\r\n",
             "GET http://example.org:65536/ HTTP/1.1\r\n\r\n",
             "GET http://example.org:/ HTTP/1.1\r\n\r\n",
             "GET http://[fe80::1%25eth0]/ HTTP/1.1\r\n\r\n",        // no zone
             "GET http://[::1/ HTTP/1.1\r\n\r\n",
             "CONNECT example.org HTTP/1.1\r\n\r\n",                 // a tunnel needs a port
             "CONNECT [::1] HTTP/1.1\r\n\r\n",
             "GET  http://example.org/ HTTP/1.1\r\n\r\n",
             "GET http://example.org/ HTTP/2\r\n\r\n",
             "G(T http://example.org/ HTTP/1.1\r\n\r\n",
             "GET http://example.org/ HTTP/1.1\r\nNo-Colon\r\n\r\n",
             "GET http://example.org/ HTTP/1.1\r\nBad Name: x\r\n\r\n",
             "GET http://example.org/ HTTP/1.1\r\nA: b\r\n folded\r\n\r\n",
             "GET http://example.org/ HTTP/1.1\r\nA: b\nC: d\r\n\r\n",  // a bare line feed
             "GET http://example.org/ HTTP/1.1\r\nA: b\x01\r\n\r\n",
             "GET http://example.org/ HTTP/1.1\r\n",                 // no empty line
         }) {
        // Only the common prefix is compared, so the detail after it can be reworded without
        // touching this table.
        const std::string error = error_of([&] { parse_proxy_request(refused); });
        EXPECT_TRUE(error.starts_with("a malformed HTTP head: ")) << refused << " -> " << error;
    }
}

TEST(WebProxyHeads, AnswersItReturns) {
    // The answer's head is cleaned like a request's: Keep-Alive and the X-Hop named by Connection
    // are dropped, and Location passes unchanged.
    const ProxyResponseHead head = parse_response_head(
        "HTTP/1.1 302 Found\r\nLocation: /next\r\nConnection: keep-alive, X-Hop\r\nX-Hop: 1\r\nKeep-Alive: timeout=5\r\n\r\n");
    EXPECT_EQ(head.status, 302);
    EXPECT_EQ(returned_response_head(head), "HTTP/1.1 302 Found\r\nLocation: /next\r\nConnection: close\r\n\r\n");
    // The reason phrase may be absent, even without the space after the status.
    EXPECT_EQ(parse_response_head("HTTP/1.0 200\r\n\r\n").reason, "");
    // A status has exactly three digits and is at least 100, so 20, 2000 and 099 are refused. A
    // lone carriage return inside the reason is refused too.
    for (const char* refused : {"HTTP/1.1 20 OK\r\n\r\n", "HTTP/1.1 099 x\r\n\r\n", "HTTP/1.1 2000 OK\r\n\r\n",
                                "HTTP/1.1 200 O\rK\r\n\r\n", "ICY 200 OK\r\n\r\n", "HTTP/1.1 200 OK\r\n"})
        EXPECT_TRUE(error_of([&] { parse_response_head(refused); }).starts_with("a malformed HTTP head: ")) << refused;
    // The length includes the empty line but not the body: 15 characters of status line plus two
    // line ends of 2 make 19. Without the empty line there is no length yet.
    EXPECT_EQ(head_length("HTTP/1.1 200 OK\r\n\r\nbody"), 19u);
    EXPECT_EQ(head_length("HTTP/1.1 200 OK\r\n"), std::nullopt);
}

// Sends the bytes to 127.0.0.1:port and reads the answer until it ends or ends with `last` (the fake
// servers keep connections open); once a head has come, sends `after_head` (a request in a tunnel).
std::string talk_to(uint16_t port, const std::string& bytes, const std::string& after_head = {},
                     const std::string& last = "a page") {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // After ten seconds without data recv fails, the loop ends and the text so far is returned. A
    // stuck proxy thus shows up as a failed expectation instead of a hanging test.
    timeval limit{10, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    std::string out;
    // When connecting or sending fails, the result is an empty string, which the callers'
    // starts_with checks reject.
    if (::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0 && ::send(fd, bytes.data(), bytes.size(), 0) >= 0) {
        char chunk[4096];
        bool sent_after = after_head.empty();
        // The ending is tested before each recv, so no further read waits on a connection that
        // stays open after the page. Answers without that ending, such as a 403, are read until
        // the other side closes or the time limit passes.
        for (ssize_t n; !out.ends_with(last) && (n = ::recv(fd, chunk, sizeof chunk, 0)) > 0;) {
            out.append(chunk, static_cast<size_t>(n));
            // The search covers everything received so far, because the empty line may be split
            // between two chunks. The flag keeps a later chunk from sending the tunnelled request
            // again.
            if (!sent_after && out.find("\r\n\r\n") != std::string::npos) {
                ::send(fd, after_head.data(), after_head.size(), 0);
                sent_after = true;
            }
        }
    }
    ::close(fd);
    return out;
}

// Both servers run on this computer and differ for the proxy only by port: that of `node` is given
// to it as its own, that of `other` is not. The recorded requests then show what really got
// through.
class WebProxyRuns : public ::testing::Test {
protected:
    void SetUp() override {
        node.on("GET", "/api/secrets", FakeReply::json(200, "{}"));
        FakeReply page = FakeReply::text(200, "a page");
        // A chunked body would end with its closing chunk and not with "a page", the text at which
        // talk_to stops reading.
        page.chunked = false;
        other.on("GET", "/page", page);
    }

    // Starts a proxy for the run of `talk`, which gets its port and runs on the blocking pool.
    template <class Talk>
    auto with_proxy(bool web_local, Talk talk) {
        // The lambda's captures live in the lambda object and not in the coroutine's frame, so
        // `run` has to outlive the coroutine. It does as a local variable, because run_async hands
        // back the finished result before with_proxy returns.
        auto run = [&]() -> boost::asio::awaitable<std::pair<decltype(talk(0)), std::optional<std::string>>> {
            const auto executor = co_await boost::asio::this_coro::executor;
            auto proxy = WebProxy::start(executor, WebReach{web_local, node.port()}, own_interface_addresses());
            // The talk blocks in connect and recv. It goes to the pool so that it does not hold up
            // the executor on which the proxy has to answer it.
            auto job = [&talk, port = proxy->port()] { return talk(port); };
            auto result = co_await run_blocking(pool, std::move(job));
            // The refusal is read once the talk is over, so it covers all its requests, and while
            // the proxy still exists.
            co_return std::make_pair(std::move(result), proxy->any_refusal());
        };
        return test::run_async(run());
    }

    FakeHttpServer node;   // stands in for this node's own API
    FakeHttpServer other;  // another service of this computer
    BlockingPool pool{2};
};

// Four requests, in order: a relay to a literal address, a tunnel to it, a tunnel by host name,
// and a request that is no proxy request at all.
TEST_F(WebProxyRuns, RefusesThisComputerWithoutWebLocal) {
    const std::string target = "127.0.0.1:" + std::to_string(other.port());
    const auto [answers, refusal] = with_proxy(false, [&](uint16_t port) {
        return std::vector<std::string>{
            talk_to(port, "GET http://" + target + "/page HTTP/1.1\r\nHost: " + target + "\r\n\r\n"),
            talk_to(port, "CONNECT " + target + " HTTP/1.1\r\n\r\n"),
            talk_to(port, "CONNECT localhost:" + std::to_string(other.port()) + " HTTP/1.1\r\n\r\n"),
            talk_to(port, "GET /page HTTP/1.1\r\n\r\n"),
        };
    });
    const std::string page = "<html><body><p>" + std::string(kLocalAddressRefusal) + "</p></body></html>";
    EXPECT_TRUE(answers[0].starts_with("HTTP/1.1 403 Forbidden\r\n")) << answers[0];
    // A refused relay carries the reason as a small page, so it can be read in the browser's own
    // content.
    EXPECT_TRUE(answers[0].ends_with("\r\n\r\n" + page)) << answers[0];
    EXPECT_TRUE(answers[1].starts_with("HTTP/1.1 403 Forbidden\r\n")) << answers[1];
    EXPECT_TRUE(answers[2].starts_with("HTTP/1.1 403 Forbidden\r\n")) << answers[2];
    // A request without an absolute URL is malformed and gets 400. It does not replace the
    // recorded refusal, which is still the local one below.
    EXPECT_TRUE(answers[3].starts_with("HTTP/1.1 400 Bad Request\r\n")) << answers[3];
    EXPECT_EQ(refusal, std::string(kLocalAddressRefusal));
    // The refusals come before any request is passed on: the server saw none.
    EXPECT_TRUE(other.requests().empty());
}

TEST_F(WebProxyRuns, RelaysAndTunnelsWithWebLocalButNeverToThisNode) {
    const std::string target = "127.0.0.1:" + std::to_string(other.port());
    // The node is addressed by name here and the other service by number, so both ways of naming
    // this computer are tried with web_local on.
    const std::string node_target = "localhost:" + std::to_string(node.port());
    const auto [answers, refusal] = with_proxy(true, [&](uint16_t port) {
        return std::vector<std::string>{
            talk_to(port, "GET http://" + target + "/page?x=1 HTTP/1.1\r\nHost: " + target +
                               "\r\nProxy-Connection: keep-alive\r\n\r\n"),
            talk_to(port, "CONNECT " + target + " HTTP/1.1\r\n\r\n",
                     "GET /page HTTP/1.1\r\nHost: " + target + "\r\nConnection: close\r\n\r\n"),
            talk_to(port, "GET http://" + node_target + "/api/secrets HTTP/1.1\r\n\r\n"),
            talk_to(port, "CONNECT " + node_target + " HTTP/1.1\r\n\r\n"),
        };
    });
    EXPECT_TRUE(answers[0].starts_with("HTTP/1.1 200 OK\r\n")) << answers[0];
    EXPECT_NE(answers[0].find("\r\nConnection: close\r\n"), std::string::npos) << answers[0];
    EXPECT_TRUE(answers[0].ends_with("\r\n\r\na page")) << answers[0];
    // The tunnel's own head ends right after its status line, and the server's answer follows
    // unchanged. This is why talk_to can send its second request as soon as it sees the first
    // empty line.
    EXPECT_TRUE(answers[1].starts_with("HTTP/1.1 200 Connection established\r\n\r\nHTTP/1.1 200 OK\r\n")) << answers[1];
    EXPECT_TRUE(answers[1].ends_with("a page")) << answers[1];
    EXPECT_TRUE(answers[2].starts_with("HTTP/1.1 403 Forbidden\r\n")) << answers[2];
    EXPECT_TRUE(answers[2].ends_with("<p>" + std::string(kOwnAddressRefusal) + "</p></body></html>")) << answers[2];
    EXPECT_TRUE(answers[3].starts_with("HTTP/1.1 403 Forbidden\r\n")) << answers[3];
    EXPECT_EQ(refusal, std::string(kOwnAddressRefusal));
    // Both the relay and the tunnel to the node stopped at the proxy, although web_local was on.
    EXPECT_TRUE(node.requests().empty());
    // An ASSERT, because the lines below index the list. The two requests are the relayed one and
    // the one sent through the tunnel.
    ASSERT_EQ(other.requests().size(), 2u);
    EXPECT_EQ(other.requests()[0].target, "/page?x=1");
    // The client sent Proxy-Connection and no Connection header, so both results are the work of
    // the proxy.
    EXPECT_EQ(other.requests()[0].header("proxy-connection"), std::nullopt);
    EXPECT_EQ(other.requests()[0].header("connection"), "close");
}

}  // namespace
}  // namespace corvane
