// The fake account service itself: the tests of the account client rely on its scripts and its
// relay tunnel behaving as the real service does.
#include "support/fake_account_service.hpp"

#include <gtest/gtest.h>

#include <future>

#include "core/common/http_client.hpp"

namespace corvane::test {
namespace {

using nlohmann::json;

// Calls the fake account service over real HTTP, the way the account client would, with the
// operation named in the query string. Answers scripted for an operation come before the built-in
// ones, and the service records each call for later checks. The tunnel tests play both sides of
// the relay: one call asks and waits while others poll for the request and post its answer in
// parts. The hold sets how long a waiting call may stay open.
class FakeAccount : public ::testing::Test {
protected:
    HttpResult post(const std::string& op, const json& body) {
        HttpRequest request;
        request.method = "POST";
        request.url = account.service_url() + "api.php?op=" + op;
        request.headers.push_back({"content-type", "application/json"});
        request.body = body.dump();
        return client->send_blocking(std::move(request));
    }

    FakeAccountService account;
    std::shared_ptr<HttpClient> client = HttpClient::create();
};

TEST_F(FakeAccount, ScriptsWinOverTheBuiltInAnswersAndEveryCallIsRecorded) {
    // This list is what the fourth call sees, once the three scripted answers below are spent.
    account.set_nodes({FakeAccountNode{"n1", "Desk", {"127.0.0.1:9"}, "w", true, "desktop"}});
    // One-shot answers queue up per operation and play in the order given: 401, then 500, then a
    // 200 whose body is not JSON.
    account.answer_once("nodes", FakeAccountService::signed_out());
    account.answer_once("nodes", FakeAccountService::oops());
    account.answer_once("nodes", FakeAccountService::not_json());

    auto out = post("nodes", json::object());
    EXPECT_EQ(out.status, 401);
    EXPECT_EQ(json::parse(out.body), json::parse(R"({"error":"Sign in first","signed_out":true})"));
    out = post("nodes", json::object());
    EXPECT_EQ(out.status, 500);
    EXPECT_EQ(json::parse(out.body)["error"], "oops");
    out = post("nodes", json::object());
    EXPECT_EQ(out.status, 200);
    // With false as the third argument, parse returns a discarded value instead of throwing on bad
    // JSON.
    EXPECT_TRUE(json::parse(out.body, nullptr, false).is_discarded());
    // The one-shot answers are used up: the built-in list again.
    out = post("nodes", json::object());
    EXPECT_EQ(json::parse(out.body)["nodes"][0]["node_id"], "n1");

    // This script is replaced by the next answer() and removed by clear(), after which the
    // built-in "{}" is back.
    account.answer("me", [](const RecordedRequest&, const json& body) {
        return FakeReply::json(200, json{{"echo", body}}.dump());
    });
    EXPECT_EQ(json::parse(post("me", {{"a", 1}}).body)["echo"]["a"], 1);
    account.answer("me", FakeAccountService::dropped());
    EXPECT_THROW(post("me", json::object()), std::exception);
    account.clear("me");
    EXPECT_EQ(post("me", json::object()).body, "{}");

    // Three scripted answers and one built-in: scripted calls are recorded too.
    EXPECT_EQ(account.calls("nodes").size(), 4u);
    // The client may send the dropped call once more on a fresh connection: at least the three.
    EXPECT_GE(account.calls("me").size(), 3u);
    EXPECT_EQ(account.last_body("me"), json::object());
}

TEST_F(FakeAccount, TheTunnelCarriesARequestAndItsAnswerInOrder) {
    account.set_hold(std::chrono::seconds(3));
    // The asking computer's tunnel_request is held until the serving computer answers.
    auto asked = std::async(std::launch::async, [this] {
        // Runs on its own thread because the call blocks until a part of the answer arrives. A
        // deferred launch would not send it before get(), and the poll below would find nothing.
        return post("tunnel_request", {{"node_id", "b"}, {"method", "GET"}, {"path", "/api/node"}, {"headers", json::object()}, {"body", ""}});
    });
    // The order of the two threads does not matter, since a poll that comes first is held until a
    // request turns up.
    auto polled = json::parse(post("tunnel_poll", {{"node_id", "b"}}).body);
    ASSERT_EQ(polled["requests"].size(), 1u);
    const std::string id = polled["requests"][0]["id"];
    EXPECT_EQ(polled["requests"][0]["request"]["path"], "/api/node");
    // Polling hands the request over and takes it out of the queue, so a second poll would not get
    // it again.
    EXPECT_EQ(account.waiting_for("b"), 0u);

    // Parts posted out of order come back in seq order.
    post("tunnel_respond", {{"id", id}, {"seq", 1}, {"status", 200}, {"headers", json::object()}, {"body", "Yg=="}, {"done", true}});
    // Part 1 alone releases the asker, although part 0 has not been posted yet.
    auto first = json::parse(asked.get().body);
    EXPECT_EQ(first["id"], id);
    ASSERT_GE(first["chunks"].size(), 1u);
    EXPECT_EQ(first["chunks"][0]["seq"], 1);
    post("tunnel_respond", {{"id", id}, {"seq", 0}, {"status", 200}, {"headers", json::object()}, {"body", "YQ=="}, {"done", false}});
    // "after" is the last seq already received: -1 asks for both parts, while 0 leaves only part
    // 1.
    auto all = json::parse(post("tunnel_more", {{"id", id}, {"after", -1}}).body)["chunks"];
    ASSERT_EQ(all.size(), 2u);
    EXPECT_EQ(all[0]["body"], "YQ==");
    EXPECT_EQ(all[1]["done"], true);
    EXPECT_EQ(json::parse(post("tunnel_more", {{"id", id}, {"after", 0}}).body)["chunks"].size(), 1u);
}

TEST_F(FakeAccount, AWaitWithNothingToGiveEndsEmptyAfterTheHold) {
    account.set_hold(std::chrono::milliseconds(50));
    EXPECT_EQ(json::parse(post("tunnel_poll", {{"node_id", "b"}}).body)["requests"], json::array());
    // An unknown id is no error here; it waits out the hold and gets an empty list like any other.
    EXPECT_EQ(json::parse(post("tunnel_more", {{"id", "none"}, {"after", -1}}).body)["chunks"], json::array());
}

TEST_F(FakeAccount, ServesTheStarterModels) {
    account.starter_models({"small", "large"});
    HttpRequest request;
    request.url = account.starter_base_url() + "/models";
    auto out = client->send_blocking(request);
    ASSERT_EQ(out.status, 200);
    EXPECT_EQ(json::parse(out.body)["data"][1]["id"], "large");
}

}  // namespace
}  // namespace corvane::test
