// The model-hub routes on a real node against a fake hub: the search with its failures, and the
// cards with their week-long cache, the repository list's rules and the hub's failures.
#include <atomic>
#include <string>

#include "core/common/files.hpp"
#include "core/local/state.hpp"
#include "server/node_fixture.hpp"
#include "support/fake_http_server.hpp"
#include "support/scoped_env.hpp"

namespace corvane::test {
namespace {

using nlohmann::json;

class HubRoutes : public NodeFixture {
protected:
    void SetUp() override {
        NodeFixture::SetUp();
        start();
    }
    fs::path card_file(const std::string& slug) { return current()->local_runtime->paths.data_dir / "models/cards" / (slug + ".json"); }
    size_t card_requests() {
        size_t n = 0;
        for (const auto& r : hub.requests())
            if (r.path != "/api/models") ++n;
        return n;
    }

    FakeHttpServer hub;
    ScopedEnv address{"MG_HUB_URL", hub.url()};
};

TEST_F(HubRoutes, SearchAnswersRankedHitsOrTheHubsFailure) {
    hub.on("GET", "/api/models", FakeReply::json(200, json::array({
        {{"id", "z/other"}, {"downloads", 50}},
        {{"id", "someone/Qwen3-Coder-GGUF"}, {"downloads", 10}, {"gated", "auto"}},
    }).dump()));
    auto reply = call("GET", "/api/local/search?q=qwen3%20coder%2Fx");
    ASSERT_EQ(reply.status, 200) << reply.body;
    json items = json_of(reply);
    ASSERT_EQ(items.size(), 2u);
    EXPECT_EQ(items[0]["repo"], "someone/Qwen3-Coder-GGUF");
    EXPECT_EQ(items[0]["gated"], "auto");
    EXPECT_TRUE(items[0]["card"]["code"].get<bool>());
    EXPECT_NE(hub.last_request().target.find("search=qwen3%20coder%2Fx&filter=gguf"), std::string::npos);
    // The card of every hit is kept for the cards route.
    EXPECT_TRUE(fs::exists(card_file("someone-qwen3-coder-gguf")));

    hub.on("GET", "/api/models", FakeReply::json(200, "[]"));
    EXPECT_EQ(call("GET", "/api/local/search?q=nothing").body, "[]");

    struct Case {
        FakeReply reply;
        std::string error;
    };
    const Case cases[] = {
        {FakeReply::text(503, "down"), "the model library answered 503 Service Unavailable"},
        {FakeReply::text(200, "<html>"), "error decoding response body: the answer is not JSON"},
    };
    for (const auto& c : cases) {
        hub.on("GET", "/api/models", c.reply);
        reply = call("GET", "/api/local/search?q=x");
        EXPECT_EQ(reply.status, 400);
        EXPECT_EQ(json_of(reply)["error"], c.error);
    }
    EXPECT_EQ(call("GET", "/api/local/search").status, 400);

    ScopedEnv nowhere("MG_HUB_URL", "http://127.0.0.1:1");
    reply = call("GET", "/api/local/search?q=x");
    EXPECT_EQ(reply.status, 400);
    EXPECT_TRUE(json_of(reply)["error"].get<std::string>().starts_with("the model library could not be reached (")) << reply.body;
}

// A hub that takes the request and never answers is given up after the hub answer limit: the
// search and the repository's file listing answer the failure.
TEST_F(HubRoutes, AHubThatNeverAnswersIsGivenUp) {
    current()->local_runtime->hub_answer_limit = std::chrono::milliseconds(200);
    hub.on("GET", "/api/models", FakeReply::hang());
    hub.on("GET", "/api/models/org/Silent-GGUF/tree/main", FakeReply::hang());
    for (const char* route : {"/api/local/search?q=x", "/api/local/hub-files?repo=org/Silent-GGUF"}) {
        const auto reply = call("GET", route);
        EXPECT_EQ(reply.status, 400) << route;
        EXPECT_EQ(json_of(reply)["error"], "the model library did not answer within 1 second") << route;
    }
}

TEST_F(HubRoutes, CardsAreAskedOnceAWeekAndFailedAnswersAreNeverKept) {
    std::atomic<int> status{200};
    hub.on("GET", "/api/models/a/b", [&](const RecordedRequest&) {
        return FakeReply::json(status.load(), R"({"gguf":{"context_length":4096},"error":"maybe"})");
    });
    hub.on("GET", "/api/models/c/d", FakeReply::json(200, R"({"gguf":{"context_length":8192}})"));

    // Blank pieces, pieces without "/" and names with ".." ask nothing.
    auto reply = call("GET", "/api/local/cards?repos=a/b,%20c/d%20,nonsense,,x/..%2Fy");
    ASSERT_EQ(reply.status, 200);
    json cards = json_of(reply);
    EXPECT_EQ(cards.size(), 2u) << reply.body;
    EXPECT_EQ(cards["a/b"]["context"], 4096);
    EXPECT_EQ(cards["c/d"]["context"], 8192);
    EXPECT_EQ(card_requests(), 2u);

    // Fresh cards come from the cache; names differing in case share its file.
    cards = json_of(call("GET", "/api/local/cards?repos=a/b,A/B"));
    EXPECT_EQ(cards["A/B"]["context"], 4096);
    EXPECT_EQ(cards["a/b"], cards["A/B"]);
    EXPECT_EQ(card_requests(), 2u);

    // A week later the hub is asked again; a failed answer keeps the older card, on disk too.
    const fs::path file = card_file("a-b");
    const std::string kept = read_file(file);
    fs::last_write_time(file, fs::file_time_type::clock::now() - std::chrono::hours(24 * 8));
    status = 404;
    cards = json_of(call("GET", "/api/local/cards?repos=a/b"));
    EXPECT_EQ(cards["a/b"]["context"], 4096);
    EXPECT_EQ(card_requests(), 3u);
    EXPECT_EQ(read_file(file), kept);
    status = 200;
    fs::last_write_time(file, fs::file_time_type::clock::now() - std::chrono::hours(24 * 6));
    call("GET", "/api/local/cards?repos=a/b");
    EXPECT_EQ(card_requests(), 3u);

    // Without a cached card, a failure leaves the repository out; at most 30 are asked.
    std::string many;
    for (int i = 0; i < 31; ++i) many += "nobody/m" + std::to_string(i) + ",";
    reply = call("GET", "/api/local/cards?repos=" + many);
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.body, "{}");
    EXPECT_EQ(card_requests(), 33u);
    EXPECT_FALSE(fs::exists(card_file("nobody-m0")));

    EXPECT_EQ(call("GET", "/api/local/cards?repos=").body, "{}");
    EXPECT_EQ(call("GET", "/api/local/cards").status, 400);
}

}  // namespace
}  // namespace corvane
