// The kept model lists on a real node: a service that never answers holds back no chat route, a
// failing one is remembered with its reason and asked again after its back-off, readers share one
// refresh and get the stale list meanwhile, and a removed provider leaves the lists at once.
#include <future>
#include <string>

#include "core/state/state.hpp"
#include "core/state/model_lists.hpp"
#include "server/node_fixture.hpp"
#include "support/eventually.hpp"
#include "support/fake_model_services.hpp"
#include "support/gate.hpp"

namespace corvane::test {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

class KeptModelLists : public NodeFixture {
protected:
    void two_providers(const std::string& a, const std::string& a_url, const std::string& b, const std::string& b_url) {
        edit_config([&](AppConfig& c) {
            c.providers.clear();
            ProviderConfig p;
            p.base_url = a_url;
            c.providers[a] = p;
            p.base_url = b_url;
            c.providers[b] = p;
        });
    }
    std::vector<std::string> model_keys() {
        std::vector<std::string> keys;
        for (const auto& item : json_of(call("GET", "/api/models"))) keys.push_back(item.at("key"));
        return keys;
    }
    // The reply of `work` run on a thread of its own, within `limit`; nothing when it takes longer
    // (the late call is waited for when the test ends, once its fakes have let go).
    template <class F>
    std::optional<HttpReply> answered_within(std::chrono::milliseconds limit, F work) {
        auto reply = std::async(std::launch::async, std::move(work));
        if (reply.wait_for(limit) != std::future_status::ready) {
            late.push_back(std::move(reply));
            return std::nullopt;
        }
        return reply.get();
    }
    void TearDown() override {
        late.clear();
        NodeFixture::TearDown();
    }
    std::vector<std::future<HttpReply>> late;
    ModelLists& lists() { return *current()->model_lists; }
};

TEST_F(KeptModelLists, AServiceThatNeverAnswersHoldsBackNoChatRoute) {
    Gate gate;  // made first, so it outlives the service whose handler waits on it
    FakeOpenAi good;
    good.models({"m"});
    FakeOpenAi stuck;
    stuck.server.on("GET", "/v1/models", [&](const RecordedRequest&) {
        gate.wait();
        return FakeReply::json(200, openai_model_list({"late"}));
    });
    two_providers("good", good.base_url(), "stuck", stuck.base_url());
    start();
    const std::string chat = current()->chat_store.create_session("wren", std::nullopt, "Plan", {"good", "m"}).id;

    // No chat route waits for the stuck service.
    const std::string messages = "/api/sessions/" + chat + "/messages";
    for (const std::string& target : {messages, std::string("/api/sessions"), messages}) {
        auto reply = answered_within(3s, [&] { return call("GET", target); });
        ASSERT_TRUE(reply) << target << " waited for the stuck service";
        EXPECT_EQ(reply->status, 200) << target;
    }
    // The page's list carries what is known: the stuck service asked once, its models missing.
    auto models = answered_within(5s, [&] { return call("GET", "/api/models"); });
    ASSERT_TRUE(models);
    EXPECT_EQ(json_of(*models).size(), 1u);
    ASSERT_TRUE(eventually([&] { return !stuck.server.requests("GET", "/v1/models").empty(); }));
    EXPECT_EQ(stuck.server.requests("GET", "/v1/models").size(), 1u);
    gate.open();
    EXPECT_TRUE(eventually([&] { return model_keys() == std::vector<std::string>{"good/m", "stuck/late"}; }));
}

// Reading chats never waits for a first list: with the wait of the routes that act (and the listing's
// own limit) made an hour, the messages and the chat list of a chat on a service that has not listed
// yet are answered from here.
TEST_F(KeptModelLists, ChatReadsWaitForNoFirstList) {
    Gate gate;  // made first, so it outlives the service whose handler waits on it
    FakeOpenAi stuck;
    stuck.server.on("GET", "/v1/models", [&](const RecordedRequest&) {
        gate.wait();
        return FakeReply::json(200, openai_model_list({"m"}));
    });
    only_provider("stuck", stuck.base_url());
    start();
    lists().timings.chat_first_wait = 1h;
    lists().timings.list_limit = 1h;  // nor does the listing give up on its own meanwhile
    const std::string chat = current()->chat_store.create_session("wren", std::nullopt, "Plan", {"stuck", "m"}).id;
    current()->chat_store.add_message(chat, Role::user, "hello", std::nullopt, "text", std::nullopt);

    auto messages = answered_within(20s, [&] { return call("GET", "/api/sessions/" + chat + "/messages"); });
    ASSERT_TRUE(messages) << "the messages waited for the first list";
    ASSERT_EQ(messages->status, 200);
    ASSERT_EQ(json_of(*messages).size(), 1u);
    EXPECT_EQ(json_of(*messages)[0].at("content"), "hello");
    auto list = answered_within(20s, [&] { return call("GET", "/api/sessions"); });
    ASSERT_TRUE(list) << "the chat list waited for the first list";
    ASSERT_EQ(list->status, 200);
    ASSERT_EQ(json_of(*list).size(), 1u);
    EXPECT_EQ(json_of(*list)[0].at("id"), chat);
    EXPECT_FALSE(json_of(*list)[0].contains("home"));
    gate.open();
}

TEST_F(KeptModelLists, AFailingServiceIsRememberedWithItsReasonAndAskedAgainAfterItsBackOff) {
    FakeOpenAi good;
    good.models({"m"});
    FakeOpenAi failing;
    failing.models(FakeReply::json(503, openai_error("overloaded")));
    two_providers("bad", failing.base_url(), "good", good.base_url());
    start();
    lists().timings.retry_first = 1h;

    EXPECT_EQ(model_keys(), std::vector<std::string>{"good/m"});
    auto failures = lists().failures();
    ASSERT_EQ(failures.count("bad"), 1u);
    EXPECT_EQ(failures.at("bad").reason, "bad /models: 503 Service Unavailable");
    EXPECT_EQ(failures.at("bad").in_a_row, 1);
    // Within the back-off the service is not asked again, however often the list is read.
    model_keys();
    on_node(known_models(current()));
    EXPECT_EQ(failing.server.requests("GET", "/v1/models").size(), 1u);

    // Once it is over the service is asked again; its models come back and the failure goes.
    failing.models({"n"});
    lists().timings.retry_first = 0ms;
    EXPECT_TRUE(eventually([&] { return model_keys() == std::vector<std::string>{"bad/n", "good/m"}; }));
    EXPECT_TRUE(lists().failures().empty());
}

TEST_F(KeptModelLists, ReadersShareOneRefreshAndGetTheStaleListMeanwhile) {
    Gate gate;  // made first, so it outlives the service whose handler waits on it
    FakeOpenAi service;
    service.models({"old"});
    only_provider("svc", service.base_url());
    start();
    lists().timings.fresh = 0ms;  // every read finds the list stale
    ModelListRead first;
    first.first_wait = 5s;
    ASSERT_EQ(on_node(known_models(current(), first)).models.size(), 1u);

    service.server.on("GET", "/v1/models", [&](const RecordedRequest&) {
        gate.wait();
        return FakeReply::json(200, openai_model_list({"new"}));
    });
    // Counted from here: a listing the node's own background work started meanwhile is not the readers'.
    const uint64_t started_before = lists().refreshes_started();
    const size_t asked_before = service.server.requests("GET", "/v1/models").size();
    std::vector<std::future<KnownModels>> readers;
    ModelListRead again;
    again.ask_again = true;
    for (int i = 0; i < 20; ++i)
        readers.push_back(boost::asio::co_spawn(node->io(), known_models(current(), again), boost::asio::use_future));
    for (auto& reader : readers) {
        ASSERT_EQ(reader.wait_for(5s), std::future_status::ready);
        KnownModels known = reader.get();
        ASSERT_EQ(known.models.size(), 1u);
        EXPECT_EQ(known.models[0].key, "svc/old");
    }
    EXPECT_EQ(lists().refreshes_started(), started_before + 1);  // one refresh for all twenty
    EXPECT_TRUE(eventually([&] { return service.server.requests("GET", "/v1/models").size() == asked_before + 1; }));
    gate.open();
    EXPECT_TRUE(eventually([&] { return on_node(known_models(current())).models.at(0).key == "svc/new"; }));
}

TEST_F(KeptModelLists, ARemovedProviderIsNotListedAfterTheChange) {
    FakeOpenAi a;
    a.models({"ma"});
    FakeOpenAi b;
    b.models({"mb"});
    two_providers("a", a.base_url(), "b", b.base_url());
    start();
    EXPECT_EQ(model_keys(), (std::vector<std::string>{"a/ma", "b/mb"}));
    ASSERT_EQ(call("DELETE", "/api/providers/b").status, 200);
    EXPECT_EQ(model_keys(), std::vector<std::string>{"a/ma"});
}

}  // namespace
}  // namespace corvane::test
