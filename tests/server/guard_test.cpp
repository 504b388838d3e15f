#include <gtest/gtest.h>

#include "server/test_node.hpp"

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
    for (const char* a : {"192.0.2.7", "::ffff:192.0.2.7", "::", "0.0.0.0", "10.0.0.1", "fe80::1", "", "localhost"})
        EXPECT_FALSE(is_loopback_address(a)) << a;

    for (const char* h : {"127.0.0.1", "127.0.0.1:7788", "localhost", "LOCALHOST:80", "[::1]", "[::1]:7788", "127.2.3.4:1"})
        EXPECT_TRUE(is_loopback_host(h)) << h;
    for (const char* h : {"evil.example", "evil.example:7788", "127.0.0.1.evil.example", "localhost.", "[::2]:80",
                          "192.0.2.7:7788", "127.0.0.1:x", "", "[::1"})
        EXPECT_FALSE(is_loopback_host(h)) << h;

    EXPECT_TRUE(is_own_origin("http://127.0.0.1:7788", 7788));
    EXPECT_TRUE(is_own_origin("http://localhost:7788", 7788));
    EXPECT_TRUE(is_own_origin("http://[::1]:7788", 7788));
    for (const char* o : {"http://127.0.0.1:7789", "https://127.0.0.1:7788", "http://evil.example", "null",
                          "http://127.0.0.1:7788/"})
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

TEST_F(Guard, LetsThroughExemptPathsAndOnlyThePagesOwnFiles) {
    from_elsewhere();
    for (auto [method, target] : {std::pair{"POST", "/api/hooks/abc"}, {"POST", "/api/sync/peer/push"},
                                  {"GET", "/api/oauth/google/callback?code=1"}, {"POST", "/api/phone/events"},
                                  {"GET", "/index.html"}, {"GET", "/"}})
        EXPECT_EQ(call(method, target).status, 200) << target;
    // Sign-in discovery finds nothing here, without a key.
    EXPECT_EQ(call("GET", "/.well-known/oauth-protected-resource/mcp").status, 404);
    EXPECT_EQ(call("GET", "/api/sync/status").status, 401);
    EXPECT_EQ(call("POST", "/api/phone/events/").status, 401);
    // Any other spelling is judged as the API would be: a key is needed.
    for (const char* target : {"/c/abc123", "//index.html", "/./app.js", "/app%2Ejs", "/API/agents", "/x/../api/agents"})
        EXPECT_EQ(call("GET", target).status, 401) << target;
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
        settings = {"0.0.0.0", true};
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
    };
    for (const auto& c : cases) {
        from_elsewhere(c.peer);
        auto reply = call("POST", "/api/agents", c.headers, "{}");
        EXPECT_EQ(reply.status, c.status) << c.peer.value_or("loopback") << " "
                                          << (c.headers.empty() ? "" : c.headers[0].second);
    }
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
                                       HeaderList{{"Origin", "null"}}}) {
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
    // Outside the API a caller from elsewhere without a key reaches only the page's exact paths; for
    // this computer the web files decide (and never leave their folders: a missing file is a 404).
    EXPECT_EQ(call("GET", "/fonts/../index.html").status, 401);
    from_elsewhere(std::nullopt);
    EXPECT_EQ(call("GET", "/fonts/../index.html").status, 404);
    EXPECT_TRUE(http::refused_api_path("/api/a/%2F"));
    EXPECT_FALSE(http::refused_api_path("/api/agents/a..b"));
    EXPECT_FALSE(http::refused_api_path("/app/../x"));
}

}  // namespace
}  // namespace corvane::test
