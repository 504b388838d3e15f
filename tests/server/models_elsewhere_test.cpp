// The models of the account's other computers on a real node: each computer is a fake node API on
// 127.0.0.1 that answers as that computer, reached through a test form of the account's computers. The gathering, its reasons,
// GET /api/models with its cache and one background refresh, and GET /api/models/elsewhere.
#include <atomic>
#include <memory>
#include <string>

#include "core/account/reach/models_elsewhere.hpp"
#include "server/node_fixture.hpp"
#include "support/eventually.hpp"
#include "support/fake_http_server.hpp"
#include "support/fake_model_services.hpp"
#include "support/gate.hpp"
#include "support/test_account_nodes.hpp"

namespace corvane::test {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

json model(std::string provider, std::string name, std::string locality) {
    return json{{"provider", provider}, {"model", name}, {"key", provider + "/" + name}, {"locality", locality}};
}

class ModelsElsewhereRoutes : public NodeFixture {
protected:
    // This computer offers the cloud model svc/gpt-4o; the account's computers are `others`.
    void start_with_computers() {
        service.models({"gpt-4o"});
        only_provider("svc", service.base_url());
        start();
        others = std::make_shared<TestAccountNodes>(current(), node->context()->blocking);
        current()->account_nodes = others;
        elsewhere().answer_limit = 1s;
    }
    // A computer whose node API answers GET /api/models with `reply`.
    FakeHttpServer& computer(const std::string& id, const std::string& name, FakeReply reply, TestComputer c = {}) {
        auto& server = *servers.emplace_back(std::make_unique<FakeHttpServer>());
        server.on("GET", "/api/models", std::move(reply));
        c.name = name;
        c.url = server.url();
        others->set(id, c);
        answer_as_computer(server, others->computer(id).access_key);
        return server;
    }
    ModelsElsewhere& elsewhere() { return *current()->models_elsewhere; }
    std::optional<std::vector<json>> gather() { return on_node(gather_models_elsewhere(current())); }
    json models() { return json_of(call("GET", "/api/models")); }
    // Makes the cached list 61 seconds old.
    void age_cache() {
        auto cached = elsewhere().cached();
        ASSERT_TRUE(cached);
        cached->taken_at -= 61s;
        elsewhere().keep(*cached);
    }

    FakeOpenAi service;
    std::vector<std::unique_ptr<FakeHttpServer>> servers;
    std::shared_ptr<TestAccountNodes> others;
};

TEST_F(ModelsElsewhereRoutes, GatheringAsksComputersWithTheirKeyAndKeepsWhatIsWorthOffering) {
    start_with_computers();
    auto& desk = computer("N1", "Desk",
                          FakeReply::json(200, json::array({model("openai", "gpt-x", "cloud"), model("svc", "gpt-4o", "cloud"),
                                                            model("local", "gpt-4o", "local"), model("starter", "s", "cloud"),
                                                            model("pc-n2", "m", "local")})
                                                   .dump()));
    auto& empty = computer("N2", "Empty", FakeReply::json(200, "[]"));
    TestComputer phone;
    phone.kind = "phone";
    auto& pocket = computer("P1", "Pocket", FakeReply::json(200, "[]"), phone);
    TestComputer keyless;
    keyless.holds_key = false;
    auto& attic = computer("N3", "Attic", FakeReply::json(200, "[]"), keyless);

    const uint64_t before = stamp();
    auto items = gather();
    ASSERT_TRUE(items);
    ASSERT_EQ(items->size(), 2u);
    EXPECT_EQ((*items)[0], (json{{"provider", "openai"}, {"model", "gpt-x"}, {"key", "@N1/openai/gpt-x"},
                                 {"locality", "cloud"}, {"node", "N1"}, {"node_name", "Desk"}}));
    EXPECT_EQ((*items)[1]["key"], "@N1/local/gpt-4o");
    EXPECT_EQ(desk.last_request().target, "/api/models?own=1");
    EXPECT_EQ(empty.requests().size(), 1u);
    EXPECT_TRUE(pocket.requests().empty());
    EXPECT_TRUE(attic.requests().empty());
    EXPECT_TRUE(elsewhere().problems().empty());
    // The first gathering is a change; one that finds the same models and reasons is not.
    EXPECT_EQ(stamp(), before + 1);
    gather();
    EXPECT_EQ(stamp(), before + 1);
    // Within its freshness the list is answered without asking anyone.
    EXPECT_EQ(on_node(others->list_models_elsewhere(current())), *items);
    EXPECT_EQ(desk.requests().size(), 2u);

    // The computers the gathering never asks are named by the reasons route.
    EXPECT_EQ(json_of(call("GET", "/api/models/elsewhere")),
              json::array({json{{"node", "N3"},
                                {"name", "Attic"},
                                {"reason", "Attic needs your password once. Open Corvane on Attic, then Settings › Your devices."}}}));
}

TEST_F(ModelsElsewhereRoutes, ComputersThatCannotBeAskedGetTheirReasonAndTheListGoesStaleSooner) {
    start_with_computers();
    computer("N1", "Desk", FakeReply::json(200, json::array({model("openai", "gpt-x", "cloud")}).dump()));
    computer("N2", "Sleepy", FakeReply::hang());
    computer("N3", "Strict", FakeReply::json(401, R"({"error":"who are you"})"));
    computer("N4", "Broken", FakeReply::text(500, "oops"));
    computer("N5", "Odd", FakeReply::json(200, R"({"models":[]})"));
    others->set("N6", TestComputer{"Gone", true, "", "", true});
    computer("N7", "Huge", FakeReply::of_size(8 * 1024 * 1024 + 1));  // no model list is that large

    const auto began = std::chrono::steady_clock::now();
    auto items = gather();
    ASSERT_TRUE(items);
    EXPECT_EQ(items->size(), 1u);  // the others' failures leave Desk's models in
    const ElsewhereProblems expected = {
        {"N2", {"Sleepy", "Sleepy did not answer within 1 seconds. It may be off, asleep or offline."}},
        // Refused directly, and with no account to ask whether it is connected, not tried through the relay.
        {"N3", {"Strict",
                "Strict refused this device's key and is not connected to the account right now, so the web host "
                "cannot carry the request either."}},
        {"N4", {"Broken", "Broken answered with an error (500)"}},
        {"N5", {"Odd", "Odd answered, but not with its model list."}},
        {"N6", {"Gone",
                "Gone is not connected to the account right now (it has not checked in for over 45 seconds). It may "
                "be off, asleep or offline."}},
        {"N7", {"Huge", "Huge answered with a model list larger than 8 MiB"}},
    };
    EXPECT_EQ(elsewhere().problems(), expected);
    // Dated 45 seconds back: fresh for 15 seconds only.
    const auto ended = std::chrono::steady_clock::now();
    auto cached = elsewhere().cached();
    ASSERT_TRUE(cached);
    EXPECT_GE(cached->taken_at, began - 45s);
    EXPECT_LE(cached->taken_at, ended - 45s);
    EXPECT_TRUE(models_still_fresh(cached->taken_at, ended + 13s));
    EXPECT_FALSE(models_still_fresh(cached->taken_at, ended + 16s));

    // The reasons route lists every failure.
    json reasons = json_of(call("GET", "/api/models/elsewhere"));
    ASSERT_EQ(reasons.size(), expected.size());
    for (const auto& entry : reasons)
        EXPECT_EQ(expected.at(entry.at("node")).reason, entry.at("reason")) << entry.dump();
}

TEST_F(ModelsElsewhereRoutes, ModelListAnswersFromTheCacheAndRefreshesOnceInTheBackground) {
    start_with_computers();
    elsewhere().answer_limit = 60s;  // the held answer below must not run out
    // The computer's server is the fixture's and outlives this body: its handler keeps what it reads
    // (and the gate, which opens when the body ends, lets a held answer go).
    Gate gate;
    auto held = std::make_shared<std::atomic<bool>>(false);
    auto& desk = computer("N1", "Desk", FakeReply::json(200, "[]"));
    desk.on("GET", "/api/models", [opened = gate.opened, held](const RecordedRequest&) {
        if (*held) opened.wait_for(30s);
        return FakeReply::json(200, json::array({model("openai", "gpt-x", "cloud")}).dump());
    });

    // The first request answers this computer's models and starts the refresh; once it has
    // finished, the other computer's models follow this computer's own.
    json first = models();
    ASSERT_EQ(first.size(), 1u);
    EXPECT_EQ(first[0]["key"], "svc/gpt-4o");
    ASSERT_TRUE(eventually([&] { return !elsewhere().refreshing && elsewhere().cached(); }));
    json second = models();
    ASSERT_EQ(second.size(), 2u);
    EXPECT_EQ(second[1]["key"], "@N1/openai/gpt-x");
    EXPECT_EQ(second[1]["node_name"], "Desk");
    EXPECT_EQ(json_of(call("GET", "/api/models?own=1")), first);
    EXPECT_EQ(desk.requests().size(), 1u);

    // A stale list is answered as it is; requests while its refresh runs start no other one.
    age_cache();
    *held = true;
    EXPECT_EQ(models(), second);
    ASSERT_TRUE(eventually([&] { return desk.requests().size() == 2u; }));
    EXPECT_TRUE(elsewhere().refreshing);
    EXPECT_EQ(models(), second);
    EXPECT_EQ(models(), second);
    gate.open();
    ASSERT_TRUE(eventually([&] { return !elsewhere().refreshing; }));
    EXPECT_EQ(desk.requests().size(), 2u);

    // When the account's computers cannot be listed, the refresh keeps the cache and lets go of
    // the flag, so that a later request can try again.
    age_cache();
    const auto kept = elsewhere().cached()->taken_at;
    others->set_list_failure("locked");
    const int lists = others->peer_lists();
    EXPECT_EQ(models(), second);
    ASSERT_TRUE(eventually([&] { return others->peer_lists() > lists && !elsewhere().refreshing; }));
    EXPECT_EQ(elsewhere().cached()->taken_at, kept);
}

TEST_F(ModelsElsewhereRoutes, ReasonsRouteFollowsTheAccountStatus) {
    start_with_computers();
    auto& desk = computer("N1", "Desk", FakeReply::json(200, "[]"));
    const json password = json::array(
        {json{{"name", nullptr},
              {"reason", "This device needs your password once before it can use your other computers. Settings › Your devices."}}});
    struct Case {
        json status;
        std::optional<std::string> list_failure;
        json answer;
    };
    const Case cases[] = {
        {json{{"signed_in", false}}, std::nullopt, json::array()},
        {json{{"signed_in", true}, {"pending", true}}, std::nullopt,
         json::array({json{{"name", nullptr}, {"reason", "This device is waiting for approval on one of your other devices."}}})},
        {json{{"signed_in", true}, {"linked", false}}, std::nullopt, password},
        {json{{"signed_in", true}, {"linked", true}}, "locked", password},
    };
    for (const auto& c : cases) {
        others->set_account_status(c.status);
        others->set_list_failure(c.list_failure);
        EXPECT_EQ(json_of(call("GET", "/api/models/elsewhere")), c.answer) << c.status.dump();
    }
    EXPECT_TRUE(desk.requests().empty());

    // Signed in and linked: the computers are asked; with `fresh` they are asked anew at once.
    others->set_account_status(json{{"signed_in", true}, {"linked", true}});
    others->set_list_failure(std::nullopt);
    EXPECT_EQ(call("GET", "/api/models/elsewhere").body, "[]");
    EXPECT_EQ(call("GET", "/api/models/elsewhere").body, "[]");
    EXPECT_EQ(desk.requests().size(), 1u);
    EXPECT_EQ(call("GET", "/api/models/elsewhere?fresh").body, "[]");
    EXPECT_EQ(desk.requests().size(), 2u);
    EXPECT_EQ(others->forgets(), 1);
}

TEST_F(ModelsElsewhereRoutes, ModelsSetByTheTestFormAreAnsweredWithoutAsking) {
    start_with_computers();
    auto& desk = computer("N1", "Desk", FakeReply::json(200, "[]"));
    const std::vector<json> set = {json{{"key", "@N1/local/m.gguf"}, {"node", "N1"}}};
    others->set_models_elsewhere(set);
    EXPECT_EQ(on_node(others->list_models_elsewhere(current())), set);
    EXPECT_TRUE(desk.requests().empty());
}

}  // namespace
}  // namespace corvane::test
