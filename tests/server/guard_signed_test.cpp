// The guard's judgement of signed calls from the account's other computers and of relayed calls.
#include <gtest/gtest.h>

#include "core/common/signed_request.hpp"
#include "server/api/guard.hpp"
#include "server/test_node.hpp"

namespace corvane::test {
namespace {

constexpr const char* kRefusal = R"({"error":"access key required"})";

class GuardSigned : public TestNode {
protected:
    void SetUp() override {
        // What a handler sees of its caller.
        router.add("*", "/api/whoami", [this](http::Request& r) -> http::asio::awaitable<http::Response> {
            ++handler_runs;
            co_return http::json_response(nlohmann::json{{"local", is_local_caller(r)},
                                                         {"signed_by", signed_caller(r).value_or("")},
                                                         {"body", r.body}});
        });
        TestNode::SetUp();
        std::lock_guard lock(mutex);
        account_key = "account-key-b";
        settings = {"127.0.0.1", false};  // loopback, no key needed: a signature is still judged
        clock += 600;                      // the guard began ten minutes ago
    }

    const int64_t guard_began = clock.load();

    HeaderList signed_headers(std::string_view method, std::string_view target, std::string_view body,
                              int64_t ts, std::string_view key = "account-key-b") {
        HeaderList out;
        for (auto& [n, v] : sign_request(key, method, target, "node-a", body, ts).headers()) out.emplace_back(n, v);
        return out;
    }

    static std::string sig_of(const HeaderList& headers) {
        for (const auto& [n, v] : headers)
            if (n == "x-cvn-sig") return v;
        return {};
    }
};

TEST_F(GuardSigned, AGoodSignaturePassesAsACallerFromElsewhereAndTheAnswerIsSigned) {
    // On loopback, at the window's past edge; from elsewhere, at its future edge.
    for (auto [peer, skew] : {std::pair{std::optional<std::string>(), -300}, {std::optional<std::string>("192.0.2.7"), 300}}) {
        from_elsewhere(peer);  // nothing: the real loopback address
        const std::string body = R"({"x":1})";
        auto headers = signed_headers("POST", "/api/whoami?a=1", body, clock.load() + skew);
        auto reply = call("POST", "/api/whoami?a=1", headers, body);
        ASSERT_EQ(reply.status, 200) << reply.body;
        auto answer = nlohmann::json::parse(reply.body);
        EXPECT_EQ(answer["local"], false);
        EXPECT_EQ(answer["signed_by"], "node-a");
        EXPECT_EQ(answer["body"], body);
        ASSERT_TRUE(reply.header("x-cvn-reply"));
        EXPECT_TRUE(reply_signature_matches("account-key-b", sig_of(headers), *reply.header("x-cvn-reply")));
    }
    EXPECT_EQ(handler_runs, 2);
}

TEST_F(GuardSigned, BadStaleOrReplayedSignaturesAreRefusedOnLoopbackToo) {
    const int64_t now = clock.load();
    auto good = signed_headers("POST", "/api/whoami", "{}", now);
    EXPECT_EQ(call("POST", "/api/whoami", good, "{}").status, 200);

    struct Case {
        const char* name;
        HeaderList headers;
        std::string target = "/api/whoami";
        std::string body = "{}";
    };
    HeaderList bearer_and_bad = signed_headers("POST", "/api/whoami", "{}", now, "wrong-key");
    bearer_and_bad.emplace_back("Authorization", "Bearer k-123");  // a good access key does not rescue it
    const std::vector<Case> cases = {
        {"replayed", good},
        {"wrong key", signed_headers("POST", "/api/whoami", "{}", now + 1, "wrong-key")},
        {"stale", signed_headers("POST", "/api/whoami", "{}", now - 301)},
        {"from the future", signed_headers("POST", "/api/whoami", "{}", now + 301)},
        {"body changed", signed_headers("POST", "/api/whoami", "{}", now + 2), "/api/whoami", R"({"x":2})"},
        {"path changed", signed_headers("POST", "/api/whoami", "{}", now + 3), "/api/whoami?x=1"},
        {"no node header", {{"x-cvn-ts", std::to_string(now)}, {"x-cvn-sig", std::string(64, 'a')}}},
        {"signature with a good access key", bearer_and_bad},
        {"no such route", signed_headers("POST", "/api/nowhere", "{}", now + 4, "wrong-key"), "/api/nowhere"},
    };
    for (const auto& c : cases) {
        auto reply = call("POST", c.target, c.headers, c.body);
        EXPECT_EQ(reply.status, 401) << c.name;
        EXPECT_EQ(reply.body, kRefusal) << c.name;
        EXPECT_FALSE(reply.header("x-cvn-reply")) << c.name;
    }
    EXPECT_EQ(handler_runs, 1);

    // A good signature on a path no route serves gets the router's own answer, signed.
    auto missing = call("GET", "/api/nowhere", signed_headers("GET", "/api/nowhere", "", now + 5));
    EXPECT_EQ(missing.status, 404);
    EXPECT_TRUE(missing.header("x-cvn-reply"));
}

// The guard keeps the signatures it took in memory only: one made before it began may have been
// taken by the process before this one, and is refused however fresh.
TEST_F(GuardSigned, SignaturesMadeBeforeTheGuardBeganAreRefused) {
    clock = guard_began + 10;
    auto before = signed_headers("POST", "/api/whoami", "{}", guard_began - 1);
    auto reply = call("POST", "/api/whoami", before, "{}");
    EXPECT_EQ(reply.status, 401);
    EXPECT_EQ(reply.body, kRefusal);
    EXPECT_EQ(handler_runs, 0);
    EXPECT_EQ(call("POST", "/api/whoami", signed_headers("POST", "/api/whoami", "{}", guard_began), "{}").status, 200);
}

TEST_F(GuardSigned, WithoutAnAccountKeyEverySignatureIsRefused) {
    {
        std::lock_guard lock(mutex);
        account_key.reset();
    }
    auto reply = call("GET", "/api/whoami", signed_headers("GET", "/api/whoami", "", clock.load()));
    EXPECT_EQ(reply.status, 401);
    EXPECT_EQ(handler_runs, 0);
}

TEST_F(GuardSigned, ExemptPathsCheckTheirOwnProof) {
    from_elsewhere();
    HeaderList junk{{"x-cvn-node", "node-a"}, {"x-cvn-ts", "1"}, {"x-cvn-sig", "junk"}};
    EXPECT_EQ(call("POST", "/api/sync/peer/push", junk, "{}").status, 200);
    EXPECT_EQ(call("POST", "/api/hooks/abc", junk, "{}").status, 200);
}

TEST_F(GuardSigned, ARelayedCallIsNeverThisComputersOwn) {
    HeaderList relayed{{"x-cvn-relayed", "1"}};
    // Loopback address and bind, no key demanded: still refused without proof.
    EXPECT_EQ(call("GET", "/api/whoami", relayed).status, 401);
    // The page's own files stay open to everyone.
    EXPECT_EQ(call("GET", "/", relayed).status, 200);

    HeaderList with_key = relayed;
    with_key.emplace_back("Authorization", "Bearer k-123");
    auto keyed = call("GET", "/api/whoami", with_key);
    ASSERT_EQ(keyed.status, 200);
    EXPECT_EQ(nlohmann::json::parse(keyed.body)["local"], false);

    HeaderList with_sig = signed_headers("GET", "/api/whoami", "", clock.load());
    with_sig.emplace_back("x-cvn-relayed", "1");
    auto signed_reply = call("GET", "/api/whoami", with_sig);
    ASSERT_EQ(signed_reply.status, 200);
    EXPECT_EQ(nlohmann::json::parse(signed_reply.body)["local"], false);

    // Without the header the same caller is this computer's own.
    EXPECT_EQ(nlohmann::json::parse(call("GET", "/api/whoami").body)["local"], true);
}

}  // namespace
}  // namespace corvane::test
