// The routes the web page needs beside the chat routes: the model list of its menus, the missing
// computers, and the rating of a reply.
#include <string>

#include "server/node_fixture.hpp"
#include "support/fake_model_services.hpp"

namespace corvane::test {
namespace {

using nlohmann::json;
using corvane::test::FakeOpenAi;

class PageRoutes : public NodeFixture {};

TEST_F(PageRoutes, ModelListMarksToolsAndPicturesAndTakesOwnByPresence) {
    FakeOpenAi service;
    service.models({"gpt-4o", "mystery-7b"});
    only_provider("svc", service.base_url());
    start();

    auto reply = call("GET", "/api/models");
    ASSERT_EQ(reply.status, 200);
    // Members in byte order of their names; a name the picture check does not know sees nothing.
    EXPECT_EQ(reply.body,
              R"([{"key":"svc/gpt-4o","locality":"cloud","model":"gpt-4o","provider":"svc","tools":true,"vision":true},)"
              R"({"key":"svc/mystery-7b","locality":"cloud","model":"mystery-7b","provider":"svc","tools":true,"vision":false}])");
    for (const char* own : {"/api/models?own=1", "/api/models?own=0", "/api/models?own="})
        EXPECT_EQ(call("GET", own).body, reply.body) << own;
    EXPECT_EQ(call("GET", "/api/models?own=1&own=2").status, 400);
}

TEST_F(PageRoutes, NoModelsAndNoOtherComputersWithoutAnAccount) {
    edit_config([](AppConfig& c) { c.providers.clear(); });
    start();
    EXPECT_EQ(call("GET", "/api/models").body, "[]");
    EXPECT_EQ(call("GET", "/api/models/elsewhere").body, "[]");
    EXPECT_EQ(call("GET", "/api/models/elsewhere?fresh=1").body, "[]");
}

TEST_F(PageRoutes, RatingsAreKeptHereAndTextsOfCloudRepliesNever) {
    edit_config([](AppConfig& c) {
        c.providers.clear();
        ProviderConfig cloud;
        cloud.base_url = "http://127.0.0.1:1/v1";
        c.providers["far"] = cloud;
        ProviderConfig near = cloud;
        near.locality = Locality::local;
        c.providers["near"] = near;
    });
    start();
    struct Case {
        const char* model;
        bool own_hardware;
    };
    const Case cases[] = {{"far/gpt", false}, {"near/m", true}, {"local/qwen", true}, {"unknown/x", false}, {"", false}};
    int n = 0;
    for (const auto& c : cases) {
        std::string message = "m" + std::to_string(++n);
        json body = {{"session", "s1"}, {"message", message}, {"model", c.model}, {"rating", -1},
                     {"prompt", "my name is Ann"}, {"reply", "hello Ann"}, {"extra", 7}};
        auto reply = call("POST", "/api/account/feedback", body.dump());
        ASSERT_EQ(reply.status, 200) << c.model;
        EXPECT_EQ(reply.body, R"({"local_only":true,"ok":true,"stored_text":false})");
        auto kept = json::parse(*current()->chat_store.kv_get("feedback.s1." + message));
        EXPECT_EQ(kept["own_hardware"], c.own_hardware) << c.model;
        EXPECT_EQ(kept.contains("prompt"), c.own_hardware) << c.model;
        EXPECT_EQ(kept.contains("reply"), c.own_hardware) << c.model;
        EXPECT_EQ(kept["extra"], 7);
    }
    EXPECT_EQ(current()->chat_store.kv_get("feedback.session.s1"), "-1");

    // A rating that is no whole number counts 0 for the chat; the record keeps it as sent.
    call("POST", "/api/account/feedback", R"({"session":"s1","message":"m9","rating":2.5})");
    EXPECT_EQ(current()->chat_store.kv_get("feedback.session.s1"), "0");
    EXPECT_EQ(json::parse(*current()->chat_store.kv_get("feedback.s1.m9"))["rating"], 2.5);

    // Null is an empty record; anything else that is no record is refused.
    EXPECT_EQ(call("POST", "/api/account/feedback", "null").status, 200);
    EXPECT_EQ(current()->chat_store.kv_get("feedback.."), R"({"own_hardware":false})");
    EXPECT_EQ(call("POST", "/api/account/feedback", "[1]").status, 422);
}

}  // namespace
}  // namespace corvane::test
