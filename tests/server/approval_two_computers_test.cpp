// Two real computers of one account on loopback: one signs in with a second step, the other waits
// for that one's approval and is approved from there.
#include <gtest/gtest.h>

#include <atomic>

#include <nlohmann/json.hpp>

#include "server/two_computers.hpp"
#include "support/scoped_env.hpp"

namespace corvane::test {
namespace {

using nlohmann::json;

constexpr const char* kPassword = "one password";

json accepted(const std::string& token) {
    return json{{"token", token}, {"account", {{"id", "acc-7"}, {"name", "Ada"}, {"email", "ada@example.org"}}}};
}

class ApprovalElsewhere : public ::testing::Test {
protected:
    ApprovalElsewhere() {
        for (ComputerNode* c : {&laptop, &desk})
            c->edit_config([this](AppConfig& config) { config.account.service_url = account.service_url(); });
    }
    void TearDown() override {
        laptop.node.reset();
        desk.node.reset();
    }

    static json send(ComputerNode& c, const std::string& method, const std::string& target, const json& body = json(),
                     int expected = 200) {
        HttpReply reply = c.call(method, target, body.is_null() ? std::string() : body.dump());
        EXPECT_EQ(reply.status, expected) << target << ": " << reply.body;
        return json::parse(reply.body, nullptr, false);
    }
    static Secrets secrets_of(ComputerNode& c) {
        return load_secrets(current_engine_state(c.node->context()->handle)->app_paths);
    }

    FakeAccountService account;  // made first, gone last
    ScopedEnv service_env{"MG_ACCOUNT_URL", account.service_url()};
    ComputerNode laptop;  // signs in with a second step
    ComputerNode desk;    // waits for the laptop's approval
};

TEST_F(ApprovalElsewhere, OneSignsInWithASecondStepTheOtherIsApprovedFromIt) {
    // The service: a request waits until a decision with the right number approves it.
    std::atomic<bool> approved{false};
    account.answer("approval_decide", [&approved](const RecordedRequest&, const json& body) {
        if (body.value("number", int64_t{0}) != 42) return FakeReply::json(400, R"({"error":"Wrong number."})");
        approved = body.value("approve", false);
        return FakeReply::json(200, R"({"ok":true})");
    });
    account.answer("approval_status", [&approved](const RecordedRequest&, const json&) {
        return FakeReply::json(200, approved ? R"({"status":"approved"})" : R"({"status":"waiting","number":42})");
    });
    laptop.start();
    desk.start();

    // The laptop: password, then the code of the second step.
    account.answer_once("login", FakeReply::json(200, R"({"second_step":true,"pending":"p-1"})"));
    send(laptop, "POST", "/api/account/login", json{{"email", "ada@example.org"}, {"password", kPassword}});
    account.answer_once("login_code", FakeReply::json(200, accepted("tok-laptop").dump()));
    send(laptop, "POST", "/api/account/login-code", json{{"pending", "p-1"}, {"code", "123456"}, {"password", kPassword}});
    json laptop_state = send(laptop, "GET", "/api/account");
    EXPECT_EQ(laptop_state["signed_in"], true);
    EXPECT_EQ(laptop_state["pending"], false);

    // The desk: signed in, but waiting.
    json waiting = accepted("tok-desk");
    waiting["pending"] = json{{"number", 42}};
    account.answer_once("login", FakeReply::json(200, waiting.dump()));
    json desk_login = send(desk, "POST", "/api/account/login", json{{"email", "ada@example.org"}, {"password", kPassword}});
    EXPECT_EQ(desk_login["pending"], json({{"number", 42}}));
    EXPECT_EQ(send(desk, "GET", "/api/account")["pending"], true);
    EXPECT_EQ(send(desk, "GET", "/api/account/approval")["status"], "waiting");
    EXPECT_EQ(send(desk, "GET", "/api/account")["pending"], true);

    // The laptop sees the request and approves it with the number the desk shows.
    const json approvals{{"approvals", {{{"id", "r-1"}, {"name", "Desk"}, {"kind", "desktop"}}}}, {"events", json::array()},
                         {"last", 9}};
    account.answer_once("events", FakeReply::json(200, approvals.dump()));
    EXPECT_EQ(send(laptop, "GET", "/api/account/events"), approvals);
    EXPECT_EQ(account.last_body("events")["node_id"], laptop.id);
    EXPECT_EQ(send(laptop, "POST", "/api/account/approval/decide", json{{"id", "r-1"}, {"approve", true}, {"number", 7}}, 400),
              json({{"error", "Wrong number."}}));
    send(laptop, "POST", "/api/account/approval/decide", json{{"id", "r-1"}, {"approve", true}, {"number", 42}});
    EXPECT_EQ(account.calls("approval_decide").back().header("authorization"), "Bearer tok-laptop");

    // The desk's next look finishes its sign-in.
    const size_t registered = account.calls("node_register").size();
    EXPECT_EQ(send(desk, "GET", "/api/account/approval"), json({{"status", "approved"}}));
    json desk_state = send(desk, "GET", "/api/account");
    EXPECT_EQ(desk_state["signed_in"], true);
    EXPECT_EQ(desk_state["pending"], false);
    EXPECT_EQ(desk_state["linked"], true);
    const std::vector<RecordedRequest> registrations = account.calls("node_register");
    bool desk_registered = false;
    for (size_t i = registered; i < registrations.size(); ++i)
        desk_registered = desk_registered || registrations[i].header("authorization") == "Bearer tok-desk";
    EXPECT_TRUE(desk_registered);

    // Both hold one wrap key, each its own access key.
    const Secrets on_laptop = secrets_of(laptop);
    const Secrets on_desk = secrets_of(desk);
    ASSERT_TRUE(on_laptop.count("wrap_key") && on_desk.count("wrap_key"));
    EXPECT_EQ(on_laptop.at("wrap_key"), on_desk.at("wrap_key"));
    EXPECT_EQ(on_laptop.at("wrap_key"), account_key_hex(derive_account_key(kPassword, "acc-7", kWrapPurpose)));
    EXPECT_NE(on_laptop.at("api_key_account"), on_desk.at("api_key_account"));
}

}  // namespace
}  // namespace corvane::test
