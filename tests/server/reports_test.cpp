// Error reports, ratings and notes to support reaching the fake account service, scrubbed and cut.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "core/config/secrets.hpp"
#include "server/node_fixture.hpp"
#include "support/fake_account_service.hpp"

namespace corvane::test {
namespace {

using nlohmann::json;

// The fake account service lives in the fixture, so a test can script its next answer and
// afterwards read what the node sent it.
class Reports : public NodeFixture {
protected:
    // The config is edited before `start()`, so the node comes up already pointing at the fake
    // service. The token is stored afterwards because `change_secrets` works on the running node's
    // paths and secrets.
    void start_with(bool report_errors, bool signed_in, bool share_chats = true) {
        edit_config([&](AppConfig& c) {
            c.account.service_url = account.service_url();
            c.account.name = "Zo\u00eb Lee";
            c.account.report_errors = report_errors;
            c.account.share_chats = share_chats;
            c.node.name = "desk";
            c.providers.clear();
            ProviderConfig near;
            near.base_url = "http://127.0.0.1:1/v1";
            near.locality = Locality::local;
            c.providers["near"] = near;
        });
        start();
        if (signed_in)
            change_secrets(current()->app_paths, current()->secrets, [](Secrets& s) { s["account_token"] = "tok"; });
    }
    json post(const std::string& path, const json& body, int expected) {
        HttpReply reply = call("POST", path, body.dump());
        EXPECT_EQ(reply.status, expected) << path << ": " << reply.body;
        // Exceptions are off in this parse: a body that is not JSON comes back as a discarded
        // value, and the status mismatch above is still reported with its text.
        return json::parse(reply.body, nullptr, false);
    }

    FakeAccountService account;
};

TEST_F(Reports, ReportLeavesScrubbedAndCutOnlyWhenAllowed) {
    start_with(true, true);
    std::string tail;
    for (int i = 0; i < 5000; ++i) tail += "\u00eb";
    EXPECT_EQ(post("/api/account/report", json{{"text", "zo\u00eb lee <zoe@lee.example> api_key=abc " + tail}}, 200),
              json({{"ok", true}}));
    ASSERT_EQ(account.calls("report").size(), 1u);
    EXPECT_EQ(account.calls("report")[0].header("authorization"), "Bearer tok");
    const std::string head = "[name] <[email]> api_key=[key] ";
    const json sent = account.last_body("report");
    // The cut counts characters of the scrubbed text, not bytes. `head` is 31 ASCII characters,
    // which leaves 4000 - 31 = 3969 of the tail; each of those takes two bytes in UTF-8, hence the
    // factor 2.
    EXPECT_EQ(sent, json({{"platform", "linux x86_64"},
                          {"text", head + tail.substr(0, 2 * (4000 - head.size()))},
                          {"version", "1.0.0"}}));

    // The service's failure reaches nobody.
    account.answer_once("report", FakeAccountService::oops());
    // The second call did go out, as the count below shows, yet the caller still gets 200 and ok.
    EXPECT_EQ(post("/api/account/report", json{{"text", "x"}}, 200), json({{"ok", true}}));
    EXPECT_EQ(account.calls("report").size(), 2u);
    post("/api/account/report", json::object(), 422);
}

TEST_F(Reports, ReportWithErrorReportsOffSendsNothing) {
    start_with(false, true);
    // The caller gets the same answer as for a report that was sent, so only the empty call list
    // shows the difference.
    EXPECT_EQ(post("/api/account/report", json{{"text", "boom"}}, 200), json({{"ok", true}}));
    EXPECT_TRUE(account.calls("report").empty());
}

TEST_F(Reports, SupportNoteNeedsATokenAndLosesOnlyKeys) {
    start_with(false, false);
    // The first name stays readable in a support note, while the bearer value is replaced. The
    // picture of about 3 MB has to arrive uncut.
    const json note = {{"text", "I am Zo\u00eb, Bearer abc.def"}, {"picture", "data:image/jpeg;base64," + std::string(3'000'000, 'A')},
                       {"audio", "data:audio/wav;base64,UklG"}, {"page", "chat"}};
    EXPECT_EQ(post("/api/account/support", note, 400)["error"], "Sign in first, so the answer can reach you.");
    EXPECT_TRUE(account.calls("support").empty());

    change_secrets(current()->app_paths, current()->secrets, [](Secrets& s) { s["account_token"] = "tok"; });
    account.answer("support", 200, R"({"ok":true,"ticket":7})");
    // The service's answer is handed back as it came, ticket number included. Error reports are
    // switched off here, which does not hold back a note.
    EXPECT_EQ(post("/api/account/support", note, 200), json::parse(R"({"ok":true,"ticket":7})"));
    json expected = note;
    expected["text"] = "I am Zo\u00eb, Bearer [key]";
    expected["device"] = "desk";
    expected["platform"] = "linux x86_64";
    expected["version"] = "1.0.0";
    EXPECT_EQ(account.last_body("support"), expected);

    // The text is cut from 20,500 to 20,000 characters before it is sent. The service's 503
    // reaches the caller as a 400 that keeps the service's own words.
    std::string long_note(20'500, 'n');
    account.answer_once("support", FakeAccountService::error(503, "closed for the night"));
    EXPECT_EQ(post("/api/account/support", json{{"text", long_note}}, 400)["error"], "closed for the night");
    EXPECT_EQ(account.last_body("support")["text"], long_note.substr(0, 20'000));
}

TEST_F(Reports, SignedInRatingGoesOutScrubbedAndIsKeptAsGiven) {
    start_with(false, true);
    account.answer("feedback", 200, R"({"ok":true,"stored_text":true})");
    const json rating = {{"session", "s1"}, {"message", "m1"}, {"model", "near/m"}, {"rating", 1},
                         {"prompt", "I am Zo\u00eb Lee, call 555.123.4567"}, {"reply", "Hello LEE"}};
    EXPECT_EQ(post("/api/account/feedback", rating, 200), json::parse(R"({"ok":true,"stored_text":true})"));
    json sent = rating;
    // The model belongs to `near`, whose locality is local, so the rating is marked as own
    // hardware. Names are matched in any letter case: "LEE" alone becomes [name].
    sent["own_hardware"] = true;
    sent["prompt"] = "I am [name], call [phone]";
    sent["reply"] = "Hello [name]";
    EXPECT_EQ(account.last_body("feedback"), sent);
    // The local copy is keyed by session and message, here feedback.s1.m1, and holds the prompt
    // before scrubbing.
    EXPECT_EQ(json::parse(*current()->chat_store.kv_get("feedback.s1.m1"))["prompt"], rating["prompt"]);

    account.answer_once("feedback", FakeAccountService::error(500, "ratings are resting"));
    EXPECT_EQ(post("/api/account/feedback", rating, 400)["error"], "ratings are resting");
}

TEST_F(Reports, WithoutSharingTheRatingGoesAlone) {
    start_with(false, true, false);
    account.answer("feedback", 200, R"({"ok":true,"stored_text":false})");
    const json rating = {{"session", "s1"}, {"message", "m1"}, {"model", "near/m"}, {"rating", 1},
                         {"prompt", "I am Zo\u00eb"}, {"reply", "Hello"}};
    post("/api/account/feedback", rating, 200);
    // Prompt and reply are left out altogether, not sent empty or scrubbed.
    EXPECT_EQ(account.last_body("feedback"),
              json({{"session", "s1"}, {"message", "m1"}, {"model", "near/m"}, {"rating", 1}, {"own_hardware", true}}));
    // This computer keeps its own copy as given.
    EXPECT_EQ(json::parse(*current()->chat_store.kv_get("feedback.s1.m1"))["prompt"], rating["prompt"]);
}

}  // namespace
}  // namespace corvane::test
