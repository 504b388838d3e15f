#include <gtest/gtest.h>

#include <sstream>

#include "core/common/signed_request.hpp"
#include "server/test_node.hpp"
#include "support/eventually.hpp"

namespace corvane::test {
namespace {

using nlohmann::json;

TEST(GuardRules, DecidesWhenCallersFromElsewhereNeedAKey) {
    EXPECT_TRUE(key_needed({"0.0.0.0", false}));
    EXPECT_TRUE(key_needed({"127.0.0.1", true}));
    EXPECT_TRUE(key_needed({"Localhost", false}));
    EXPECT_TRUE(key_needed({"192.168.1.4", false}));
    for (const char* bind : {"127.0.0.1", "localhost", "::1"}) EXPECT_FALSE(key_needed({bind, false})) << bind;
}

TEST(GuardRules, RecognisesThisComputer) {
    for (const char* a : {"127.0.0.1", "127.8.9.10", "::1", "::ffff:127.0.0.1"})
        EXPECT_TRUE(is_loopback_address(a)) << a;
    // Forms that carry 127.0.0.1 through a translator or a tunnel come in over the network.
    for (const char* a : {"192.0.2.7", "::ffff:192.0.2.7", "::", "0.0.0.0", "10.0.0.1", "fe80::1", "", "localhost",
                          "::127.0.0.1", "64:ff9b::7f00:1", "2002:7f00:1::", "[::1]"})
        EXPECT_FALSE(is_loopback_address(a)) << a;

    for (const char* h : {"127.0.0.1", "127.0.0.1:7788", "localhost", "LOCALHOST:80", "[::1]", "[::1]:7788", "127.2.3.4:1",
                          "[::ffff:127.0.0.1]:7788"})
        EXPECT_TRUE(is_loopback_host(h)) << h;
    for (const char* h : {"evil.example", "evil.example:7788", "127.0.0.1.evil.example", "localhost.", "[::2]:80",
                          "192.0.2.7:7788", "127.0.0.1:x", "", "[::1", "localhost.example", "evil@127.0.0.1",
                          "127.0.0.1/x", "127.0.0.1#x", "[::127.0.0.1]:7788", "127.1:7788"})
        EXPECT_FALSE(is_loopback_host(h)) << h;
    // The same text asked again, as every request of a connection does, is judged the same.
    for (const char* a : {"127.0.0.1", "127.0.0.1", "192.0.2.7", "192.0.2.7", "::1", "::1"}) {
        EXPECT_EQ(is_loopback_address(a), std::string_view(a) != "192.0.2.7") << a;
        EXPECT_EQ(is_loopback_host(a), std::string_view(a) == "127.0.0.1") << a;
    }

    for (const char* o : {"http://127.0.0.1:7788", "http://localhost:7788", "http://[::1]:7788", "http://127.0.0.2:7788"})
        EXPECT_TRUE(is_own_origin(o, 7788)) << o;
    EXPECT_TRUE(is_own_origin("http://localhost", 80));
    for (const char* o : {"http://127.0.0.1:7789", "https://127.0.0.1:7788", "http://evil.example", "null",
                          "http://127.0.0.1:7788/", "http://a@127.0.0.1:7788", "http://localhost.example:7788",
                          "http://127.0.0.1:07788", "http://[64:ff9b::7f00:1]:7788"})
        EXPECT_FALSE(is_own_origin(o, 7788)) << o;
}

TEST(GuardRules, FindsThePresentedKey) {
    struct Case {
        const char* authorization;  // nullptr: no header
        const char* query;
        std::optional<std::string> key;
    };
    const Case cases[] = {
        {"Bearer abc", "", "abc"},
        {"Bearer  abc ", "", " abc "},
        {"bearer abc", "", std::nullopt},
        {"bearer abc", "key=q1", "q1"},
        {"Basic abc", "a=1&key=q1&key=q2", "q1"},
        {"Bearer \x01x", "key=q1", "q1"},
        {nullptr, "key=a%2Bb", "a%2Bb"},
        {nullptr, "monkey=1&key=", ""},
        {nullptr, "xkey=1", std::nullopt},
    };
    for (const auto& c : cases) {
        http::Request r;
        if (c.authorization) r.headers.add("Authorization", c.authorization);
        r.query = c.query;
        EXPECT_EQ(presented_key(r), c.key) << (c.authorization ? c.authorization : "") << " ? " << c.query;
    }
    EXPECT_TRUE(accepts_key("k-123", {"", "k-123"}));
    EXPECT_FALSE(accepts_key("", {"", "k-123"}));
    EXPECT_FALSE(accepts_key("k-12", {"k-123"}));
    EXPECT_TRUE(same_key("k-123", "k-123"));
    EXPECT_FALSE(same_key("k-123", "k-124"));
    EXPECT_FALSE(same_key("k-123", "k-1234"));
    EXPECT_FALSE(same_key("", "x"));
}

class Guard : public TestNode {};

TEST_F(Guard, CallersFromElsewhereNeedAStoredKey) {
    from_elsewhere();
    auto refused = call("GET", "/api/agents");
    EXPECT_EQ(refused.status, 401);
    EXPECT_EQ(refused.body, R"({"error":"access key required"})");
    EXPECT_EQ(refused.header("access-control-allow-origin"), "*");

    auto check = call("GET", "/api/auth/check");
    EXPECT_EQ(check.status, 401);
    EXPECT_EQ(check.body, R"({"auth_required":true,"error":"access key required"})");

    EXPECT_EQ(call("GET", "/api/agents", {{"Authorization", "Bearer k-123"}}).status, 200);
    EXPECT_EQ(call("GET", "/api/agents?key=second-key").status, 200);
    EXPECT_EQ(call("GET", "/api/agents", {{"Authorization", "Bearer wrong"}}).status, 401);
    EXPECT_EQ(call("GET", "/api/agents?key=k%2D123").status, 401);
    EXPECT_EQ(call("GET", "/api/no-such-route").status, 401);
    EXPECT_EQ(handler_runs, 2);

    // Keys are read on every request: a removed key stops working at once.
    {
        std::lock_guard lock(mutex);
        keys = std::vector<std::string>{"second-key"};
    }
    EXPECT_EQ(call("GET", "/api/agents", {{"Authorization", "Bearer k-123"}}).status, 401);
    // Secrets that cannot be read refuse every key.
    {
        std::lock_guard lock(mutex);
        keys.reset();
    }
    EXPECT_EQ(call("GET", "/api/agents?key=second-key").status, 401);
}

TEST_F(Guard, LetsThroughExemptPathsAndTheWebFiles) {
    from_elsewhere();
    const std::string page = call("GET", "/index.html").body;
    {
        std::lock_guard lock(mutex);
        pack_files["extra/new.js"] = "pack js";
    }
    for (auto [method, target] : {std::pair{"POST", "/api/hooks/abc"}, {"POST", "/api/sync/peer/push"},
                                  {"GET", "/api/oauth/google/callback?code=1"}, {"POST", "/api/phone/events"}})
        EXPECT_EQ(call(method, target).status, 200) << target;
    EXPECT_EQ(handler_runs, 4);
    // Outside /api/ the web files answer, whatever the spelling: a file, the page for one of its own
    // addresses, or a 404; under /api/ a key is needed, and no other spelling reaches a handler.
    struct Case {
        const char* method;
        const char* target;
        int status;
        const char* body;  // nullptr: the page itself
    };
    const Case cases[] = {
        {"GET", "/", 200, nullptr},
        {"GET", "/index.html", 200, nullptr},
        {"GET", "/c/abc123", 200, nullptr},
        {"GET", "/some/route?x=1", 200, nullptr},
        {"POST", "/some/route", 200, nullptr},
        {"GET", "/extra/new.js", 200, "pack js"},
        {"GET", "//index.html", 200, nullptr},
        {"GET", "/app%2Ejs", 200, nullptr},
        {"GET", "/API/agents", 200, nullptr},
        {"GET", "/x/../api/agents", 200, nullptr},
        {"GET", "/./app.js", 404, R"({"error":"not found"})"},
        {"GET", "/missing.js", 404, R"({"error":"not found"})"},
        {"GET", "//api/agents", 404, R"({"error":"no such route"})"},
        // Sign-in discovery finds nothing here, without a key.
        {"GET", "/.well-known/oauth-protected-resource/mcp", 404, R"({"error":"not found"})"},
        {"GET", "/api/sync/status", 401, R"({"error":"access key required"})"},
        {"POST", "/api/phone/events/", 401, R"({"error":"access key required"})"},
        {"GET", "/api/extra/new.js", 401, R"({"error":"access key required"})"},
        {"GET", "/api/no-such-route", 401, R"({"error":"access key required"})"},
        {"GET", "/api/agents", 401, R"({"error":"access key required"})"},
    };
    for (const Case& c : cases) {
        auto reply = call(c.method, c.target);
        EXPECT_EQ(reply.status, c.status) << c.method << " " << c.target;
        EXPECT_EQ(reply.body, c.body ? std::string(c.body) : page) << c.method << " " << c.target;
    }
    EXPECT_EQ(handler_runs, 4);
}

TEST_F(Guard, NeedsNoKeyWhenBoundToLoopbackWithoutRequireAuth) {
    from_elsewhere();
    {
        std::lock_guard lock(mutex);
        settings = {"127.0.0.1", false};
    }
    EXPECT_EQ(call("GET", "/api/agents").status, 200);
    EXPECT_EQ(call("GET", "/api/agents", {{"Origin", "http://127.0.0.1:" + std::to_string(port())}}).status, 200);
    {
        std::lock_guard lock(mutex);
        settings = {"127.0.0.1", true};
    }
    EXPECT_EQ(call("GET", "/api/agents").status, 401);
}

TEST_F(Guard, TrustsThisComputerOnlyWithALoopbackHostAndItsOwnOrigin) {
    {
        std::lock_guard lock(mutex);
        settings = {"0.0.0.0", false};
    }
    std::string own = "http://127.0.0.1:" + std::to_string(port());
    struct Case {
        std::optional<std::string> peer;  // nothing: the real loopback address
        HeaderList headers;
        int status;
    };
    const Case cases[] = {
        {std::nullopt, {}, 200},
        {std::nullopt, {{"Origin", own}}, 200},
        {std::nullopt, {{"Origin", "http://localhost:" + std::to_string(port())}}, 200},
        {std::nullopt, {{"Host", "localhost:" + std::to_string(port())}}, 200},
        {"::ffff:127.0.0.1", {}, 200},
        {"::1", {{"Host", "[::1]:7788"}}, 200},
        {std::nullopt, {{"Host", "rebound.example:7788"}}, 401},
        {std::nullopt, {{"Origin", "http://evil.example"}}, 401},
        {std::nullopt, {{"Origin", "null"}}, 401},
        {std::nullopt, {{"Origin", "http://evil.example"}, {"Authorization", "Bearer k-123"}}, 200},
        {"::ffff:192.0.2.7", {}, 401},
        {"127.0.0.2", {}, 200},
        {"::127.0.0.1", {}, 401},
        {"64:ff9b::7f00:1", {}, 401},
        {"2002:7f00:1::", {}, 401},
        // A page on another site navigating here: its browser says so.
        {std::nullopt, {{"Sec-Fetch-Site", "cross-site"}}, 401},
        {std::nullopt, {{"Sec-Fetch-Site", "Cross-Site"}}, 401},
        {std::nullopt, {{"Sec-Fetch-Site", "cross-site"}, {"Authorization", "Bearer k-123"}}, 200},
        {std::nullopt, {{"Sec-Fetch-Site", "cross-site"}, {"Referer", "http://evil.example/"}}, 401},
        // This node's page on 127.0.0.1 following a link to itself on localhost: two sites to a browser.
        {std::nullopt, {{"Sec-Fetch-Site", "cross-site"}, {"Referer", own + "/c/abc"}}, 200},
        {std::nullopt, {{"Sec-Fetch-Site", "cross-site"}, {"Referer", "http://127.0.0.1:1/"}}, 401},
        {std::nullopt, {{"Sec-Fetch-Site", "same-origin"}}, 200},
        {std::nullopt, {{"Sec-Fetch-Site", "none"}}, 200},
    };
    for (const auto& c : cases) {
        from_elsewhere(c.peer);
        auto reply = call("POST", "/api/agents", c.headers, "{}");
        EXPECT_EQ(reply.status, c.status) << c.peer.value_or("loopback") << " "
                                          << (c.headers.empty() ? "" : c.headers[0].second);
    }
}

// "Require a key" asks this computer's own callers too: its page then sends a key like any device.
TEST_F(Guard, RequireAuthAsksThisComputerForAKeyToo) {
    const std::string own = "http://127.0.0.1:" + std::to_string(port());
    for (GuardSettings mode : {GuardSettings{"0.0.0.0", true}, GuardSettings{"127.0.0.1", true}}) {
        {
            std::lock_guard lock(mutex);
            settings = mode;
        }
        EXPECT_EQ(call("GET", "/api/agents").status, 401) << mode.bind;
        EXPECT_EQ(call("GET", "/api/agents", {{"Origin", own}}).status, 401) << mode.bind;
        EXPECT_EQ(call("GET", "/api/auth/check").body, R"({"auth_required":true,"error":"access key required"})");
        EXPECT_EQ(call("GET", "/api/agents", {{"Authorization", "Bearer k-123"}, {"Origin", own}}).status, 200);
        EXPECT_EQ(call("GET", "/api/agents", {{"Authorization", "Bearer wrong"}}).status, 401);
        // The page itself and the routes that check their own proof stay open.
        EXPECT_EQ(call("GET", "/").status, 200);
        EXPECT_EQ(call("GET", "/index.html").status, 200);
        EXPECT_EQ(call("POST", "/api/hooks/abc").status, 200);
    }
    {
        std::lock_guard lock(mutex);
        settings = {"0.0.0.0", false};
    }
    EXPECT_EQ(call("GET", "/api/agents").status, 200);
}

TEST_F(Guard, AWebPageNeverDrivesTheApiWithoutAKeyWhateverTheBind) {
    // A foreign Origin is a page elsewhere in the person's browser; a Host that is no loopback name
    // is a name rebound to this computer. Both pass only with a key; CORS answers stay.
    const std::string rebound = "rebound.example:" + std::to_string(port());
    for (GuardSettings mode : {GuardSettings{"127.0.0.1", false}, GuardSettings{"::1", false},
                               GuardSettings{"0.0.0.0", false}, GuardSettings{"127.0.0.1", true}}) {
        {
            std::lock_guard lock(mutex);
            settings = mode;
        }
        for (const HeaderList& page : {HeaderList{{"Origin", "http://evil.example"}}, HeaderList{{"Host", rebound}},
                                       HeaderList{{"Origin", "null"}}, HeaderList{{"Sec-Fetch-Site", "cross-site"}}}) {
            auto refused = call("POST", "/api/agents", page, "{}");
            EXPECT_EQ(refused.status, 401) << mode.bind << " " << page[0].second;
            EXPECT_EQ(refused.header("access-control-allow-origin"), "*");
            HeaderList with_key = page;
            with_key.emplace_back("Authorization", "Bearer k-123");
            EXPECT_EQ(call("POST", "/api/agents", with_key, "{}").status, 200) << mode.bind << " " << page[0].second;
            // The page's preflight and the web files are answered as before.
            EXPECT_EQ(call("OPTIONS", "/api/agents", page).status, 200);
            EXPECT_EQ(call("GET", "/index.html", page).status, 200);
        }
    }
}

TEST_F(Guard, RefusesAmbiguousApiPathsBeforeTheGuard) {
    from_elsewhere();
    for (const char* target : {"/api/../index.html", "/api/agents/..", "/api/via/n1/a/../b", "/api/agents/a%2Fb",
                               "/api/agents/a%2fb", "/api/agents/%2e%2e", "/api/skills/.%2E?x=1"}) {
        auto reply = call("GET", target);
        EXPECT_EQ(reply.status, 400) << target;
        EXPECT_EQ(reply.body, R"({"error":"bad request path"})") << target;
    }
    EXPECT_EQ(handler_runs, 0);
    // Outside the API the web files decide, for every caller, and never leave their folders: a
    // missing file is a 404.
    EXPECT_EQ(call("GET", "/fonts/../index.html").status, 404);
    from_elsewhere(std::nullopt);
    EXPECT_EQ(call("GET", "/fonts/../index.html").status, 404);
    EXPECT_TRUE(http::refused_api_path("/api/a/%2F"));
    EXPECT_FALSE(http::refused_api_path("/api/agents/a..b"));
    EXPECT_FALSE(http::refused_api_path("/app/../x"));
}

// Callers that have proven nothing yet (routes exempt from the key, signatures still to be checked
// against the body) hold at most the budget's bytes with their bodies, all of them together; beyond
// it a request is refused before its body is read. Here the budget is 1 MiB.
class UnprovenBodies : public TestNode {
protected:
    void SetUp() override {
        held_bodies = std::make_shared<http::HeldBodies>(kBudget);
        TestNode::SetUp();
        from_elsewhere();
    }
    // Sends the head of a POST whose body of `length` bytes is still to come.
    static void head_only(HttpTestClient& client, const std::string& target, std::size_t length, HeaderList more = {}) {
        more.emplace_back("content-length", std::to_string(length));
        client.send_request("POST", target, more);
    }
    static HttpReply answer(HttpTestClient& client) {
        HttpReply reply = client.read_head();
        client.read_body(reply);
        return reply;
    }
    std::size_t held() const { return held_bodies->held(); }

    static constexpr std::size_t kBudget = 1024 * 1024;
    static constexpr std::size_t kPart = 600 * 1024;
    const std::string busy = R"({"error":"the node is busy receiving other request bodies; try again shortly"})";
};

TEST_F(UnprovenBodies, BodiesBeyondTheBudgetAreRefusedBeforeTheyAreRead) {
    HttpTestClient first(port());
    head_only(first, "/api/hooks/a", kPart);
    ASSERT_TRUE(eventually([&] { return held() == kPart; }));

    HttpTestClient second(port());
    head_only(second, "/api/sync/peer/push", kPart);  // its body is never sent
    const HttpReply refused = answer(second);
    EXPECT_EQ(refused.status, 503);
    EXPECT_EQ(refused.body, busy);
    EXPECT_EQ(held(), kPart);

    // A caller with a key, or this computer, holds nothing of the budget.
    EXPECT_EQ(call("POST", "/api/hooks/c", {{"Authorization", "Bearer k-123"}}, std::string(kPart, 'k')).status, 200);
    from_elsewhere(std::nullopt);
    EXPECT_EQ(call("POST", "/api/hooks/c", {}, std::string(kPart, 'l')).status, 200);
    from_elsewhere();

    // The first body comes: the request ends and lets go of what it held; so does a caller who leaves.
    first.send_raw(std::string(kPart, 'x'));
    EXPECT_EQ(answer(first).status, 200);
    ASSERT_TRUE(eventually([&] { return held() == 0; }));
    {
        HttpTestClient leaving(port());
        head_only(leaving, "/api/hooks/a", kPart);
        ASSERT_TRUE(eventually([&] { return held() == kPart; }));
    }
    ASSERT_TRUE(eventually([&] { return held() == 0; }));
    EXPECT_EQ(call("POST", "/api/hooks/b", {}, std::string(kPart, 'y')).status, 200);
    EXPECT_EQ(handler_runs, 4);
}

TEST_F(UnprovenBodies, AChunkedBodyIsCountedAsItComes) {
    auto chunk = [](std::size_t n, char c) {
        std::ostringstream size;
        size << std::hex << n;
        return size.str() + "\r\n" + std::string(n, c) + "\r\n";
    };
    HttpTestClient small(port());
    small.send_request("POST", "/api/hooks/a", {{"transfer-encoding", "chunked"}});
    small.send_raw(chunk(5, 's') + "0\r\n\r\n");
    const HttpReply passed = answer(small);
    EXPECT_EQ(passed.status, 200);
    EXPECT_EQ(nlohmann::json::parse(passed.body)["body_size"], 5);

    HttpTestClient large(port());
    large.send_request("POST", "/api/hooks/a", {{"transfer-encoding", "chunked"}});
    for (int i = 0; i < 5; ++i) large.send_raw(chunk(256 * 1024, 'c'));  // 1.25 MiB, within the route's 2 MiB
    const HttpReply refused = answer(large);
    EXPECT_EQ(refused.status, 503);
    EXPECT_EQ(refused.body, busy);
    EXPECT_TRUE(large.closed_by_server());
    ASSERT_TRUE(eventually([&] { return held() == 0; }));
}

// A signed call is judged by its headers before its body: a stale one is refused at once, a fresh one
// waits for its body within the budget like any caller not yet proven.
TEST_F(UnprovenBodies, ASignedCallsBodyCountsUntilItsSignatureIsChecked) {
    {
        std::lock_guard lock(mutex);
        account_key = "account-key-b";
    }
    auto signed_headers = [&](int64_t ts) {
        HeaderList out;
        for (auto& [n, v] : sign_request("account-key-b", "POST", "/api/via/n1/x", "node-a", "body", ts).headers())
            out.emplace_back(n, v);
        return out;
    };
    HttpTestClient stale(port());
    head_only(stale, "/api/via/n1/x", 2 * kBudget, signed_headers(clock.load() - 301));
    const HttpReply refused = answer(stale);
    EXPECT_EQ(refused.status, 401);
    EXPECT_EQ(refused.body, R"({"error":"access key required"})");

    HttpTestClient fresh(port());
    head_only(fresh, "/api/via/n1/x", 2 * kBudget, signed_headers(clock.load()));
    const HttpReply over = answer(fresh);
    EXPECT_EQ(over.status, 503);
    EXPECT_EQ(over.body, busy);

    const HttpReply good = call("POST", "/api/via/n1/x", signed_headers(clock.load() + 1), "body");
    EXPECT_EQ(good.status, 200) << good.body;
    EXPECT_EQ(handler_runs, 1);
}

// The bytes of a chunked body are taken as they come, so what a connection holds unparsed is never
// more than a head and one read: a chunk's size line or trailer that never ends is refused long
// before it could pass the unproven callers' budget, while a long body in many chunks goes through.
class ChunkedBodies : public TestNode {
protected:
    void SetUp() override {
        TestNode::SetUp();
        from_elsewhere();
    }
    // What the server did with the request: its answer's status, or 0 when it closed without one.
    static int answer_or_close(HttpTestClient& client) {
        try {
            return client.read_head().status;
        } catch (const std::runtime_error& e) {
            if (std::string_view(e.what()).find("closed") == std::string_view::npos) throw;
            return 0;
        }
    }
};

TEST_F(ChunkedBodies, ALineThatNeverEndsIsRefusedEarly) {
    struct Case {
        const char* what;
        std::string start;
        char fill;
    };
    const Case cases[] = {
        {"chunk size digits", "1", 'A'},
        {"chunk extension", "1;ext=", 'e'},
        {"trailer", "5\r\nsmall\r\n0\r\nX-Trailer: ", 'x'},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        HttpTestClient client(port());
        client.send_request("POST", "/api/hooks/a", {{"transfer-encoding", "chunked"}});
        client.send_raw(c.start);
        // Up to 1 MiB without an end of line; the server may close before it has all been sent.
        const std::string piece(16 * 1024, c.fill);
        try {
            for (int i = 0; i < 64; ++i) client.send_raw(piece);
        } catch (const boost::system::system_error&) {
            // Closed by the server: what it answered, if anything, is read below.
        }
        if (!client.wait_readable()) {
            ADD_FAILURE() << "the server still waits for the line's end";
            continue;
        }
        const int status = answer_or_close(client);
        EXPECT_TRUE(status == 400 || status == 0) << status;
    }
    EXPECT_EQ(handler_runs, 0);
    ASSERT_TRUE(eventually([&] { return held_bodies->held() == 0; }));
}

TEST_F(ChunkedBodies, ALongBodyInManyChunksAndOneOfAGivenLengthPass) {
    constexpr std::size_t kChunk = 64 * 1024, kChunks = 24;  // 1.5 MiB, within the route's 2 MiB
    HttpTestClient chunked(port());
    chunked.send_request("POST", "/api/hooks/a", {{"transfer-encoding", "chunked"}});
    std::ostringstream size;
    size << std::hex << kChunk;
    for (std::size_t i = 0; i < kChunks; ++i)
        chunked.send_raw(size.str() + ";n=" + std::to_string(i) + "\r\n" + std::string(kChunk, 'c') + "\r\n");
    chunked.send_raw("0\r\nX-Trailer: done\r\n\r\n");
    HttpReply passed = chunked.read_head();
    chunked.read_body(passed);
    EXPECT_EQ(passed.status, 200);
    EXPECT_EQ(json::parse(passed.body)["body_size"], kChunk * kChunks);

    const HttpReply whole = call("POST", "/api/hooks/b", {}, std::string(kChunk * kChunks, 'w'));
    EXPECT_EQ(whole.status, 200);
    EXPECT_EQ(json::parse(whole.body)["body_size"], kChunk * kChunks);
}

}  // namespace
}  // namespace corvane::test
