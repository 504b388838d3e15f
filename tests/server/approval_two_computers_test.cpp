// Two real computers of one account on loopback, at the real account service: one signs in with a
// second step, the other waits for that one's approval and is approved from there.
#include <gtest/gtest.h>

#include <atomic>

#include <nlohmann/json.hpp>

#include "account_service/totp.hpp"
#include "server/two_computers.hpp"
#include "support/real_account_service.hpp"
#include "support/scoped_env.hpp"

namespace corvane::test {
namespace {

using nlohmann::json;

constexpr const char* kApprovalPassword = "one password";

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
    std::string code_now() const { return account_service::totp_code(totp_secret, clock / account_service::kTotpStep); }

    std::atomic<int64_t> clock{1'900'000'000};
    RealAccountService account{RealAccountService::Options{std::chrono::milliseconds(300), std::nullopt,
                                                           [this] { return clock.load(); }, std::nullopt, {}}};
    ScopedEnv service_env{"MG_ACCOUNT_URL", account.service_url()};
    ComputerNode laptop;  // signs in with a second step
    ComputerNode desk;    // waits for the laptop's approval
    std::string totp_secret;
};

std::string base32_decode(std::string_view text) {
    constexpr std::string_view alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";
    std::string out;
    uint32_t buffer = 0;
    int bits = 0;
    for (char c : text) {
        buffer = (buffer << 5) | static_cast<uint32_t>(alphabet.find(c));
        bits += 5;
        if (bits >= 8) {
            out += static_cast<char>((buffer >> (bits - 8)) & 0xFF);
            bits -= 8;
        }
    }
    return out;
}

TEST_F(ApprovalElsewhere, OneSignsInWithASecondStepTheOtherIsApprovedFromIt) {
    // The account, made elsewhere with two-step sign-in on, and signed out there.
    auto made = account.sign_up("ada@example.org", kApprovalPassword, "Ada", "phone-node");
    totp_secret = base32_decode(account.call("totp_begin", {{"password", kApprovalPassword}}, made.token).body["secret"].get<std::string>());
    ASSERT_EQ(account.call("totp_confirm", {{"code", code_now()}}, made.token).status, 200);
    account.call("logout", json::object(), made.token);
    clock += 30;
    laptop.start();
    desk.start();

    // The laptop: password, then the code of the second step.
    json first = send(laptop, "POST", "/api/account/login", json{{"email", "ada@example.org"}, {"password", kApprovalPassword}});
    EXPECT_EQ(first["second_step"], true);
    EXPECT_EQ(send(laptop, "POST", "/api/account/login-code", json{{"pending", first["pending"]}, {"code", "000000"}, {"password", kApprovalPassword}},
                   400)["error"],
              "That code is not right. Type the newest code of your authenticator app, or a recovery code.");
    first = send(laptop, "POST", "/api/account/login", json{{"email", "ada@example.org"}, {"password", kApprovalPassword}});
    send(laptop, "POST", "/api/account/login-code", json{{"pending", first["pending"]}, {"code", code_now()}, {"password", kApprovalPassword}});
    json laptop_state = send(laptop, "GET", "/api/account");
    EXPECT_EQ(laptop_state["signed_in"], true);
    EXPECT_EQ(laptop_state["pending"], false);

    // The desk: its second step too (a code is taken once: the next one), then signed in, but waiting.
    clock += 30;
    json desk_first = send(desk, "POST", "/api/account/login", json{{"email", "ada@example.org"}, {"password", kApprovalPassword}});
    json desk_login = send(desk, "POST", "/api/account/login-code",
                           json{{"pending", desk_first["pending"]}, {"code", code_now()}, {"password", kApprovalPassword}});
    ASSERT_TRUE(desk_login["pending"].is_object()) << desk_login.dump();
    const int64_t number = desk_login["pending"]["number"];
    EXPECT_EQ(send(desk, "GET", "/api/account")["pending"], true);
    EXPECT_EQ(send(desk, "GET", "/api/account/approval")["status"], "waiting");
    EXPECT_EQ(send(desk, "GET", "/api/account")["pending"], true);

    // The laptop sees the request and approves it with the number the desk shows.
    json asks = send(laptop, "GET", "/api/account/events")["approvals"];
    ASSERT_EQ(asks.size(), 1u);
    // The desk's name at the account (made unique there when the laptop has it too).
    EXPECT_EQ(asks[0]["name"].get<std::string>().rfind(desk.name, 0), 0u) << asks[0].dump();
    EXPECT_EQ(send(laptop, "POST", "/api/account/approval/decide", json{{"id", asks[0]["id"]}, {"approve", true}, {"number", number == 99 ? 98 : number + 1}},
                   400),
              json({{"error", "That number does not match the one on the new device."}}));
    send(laptop, "POST", "/api/account/approval/decide", json{{"id", asks[0]["id"]}, {"approve", true}, {"number", number}});

    // The desk's next look finishes its sign-in, and the account lists it with its key.
    EXPECT_EQ(send(desk, "GET", "/api/account/approval")["status"], "approved");
    json desk_state = send(desk, "GET", "/api/account");
    EXPECT_EQ(desk_state["signed_in"], true);
    EXPECT_EQ(desk_state["pending"], false);
    EXPECT_EQ(desk_state["linked"], true);
    const Secrets on_laptop = secrets_of(laptop);
    const Secrets on_desk = secrets_of(desk);
    json listed = account.call("nodes", json::object(), on_laptop.at("account_token")).body["nodes"];
    bool desk_listed = false;
    for (const json& n : listed) desk_listed = desk_listed || (n["node_id"] == desk.id && !n["wrapped_key"].get<std::string>().empty());
    EXPECT_TRUE(desk_listed) << listed.dump();

    // Both hold one wrap key, each its own access key.
    ASSERT_TRUE(on_laptop.count("wrap_key") && on_desk.count("wrap_key"));
    EXPECT_EQ(on_laptop.at("wrap_key"), on_desk.at("wrap_key"));
    EXPECT_EQ(on_laptop.at("wrap_key"), account_key_hex(derive_account_key(kApprovalPassword, made.account, kWrapPurpose)));
    EXPECT_NE(on_laptop.at("api_key_account"), on_desk.at("api_key_account"));
}

}  // namespace
}  // namespace corvane::test
