// The account service over real HTTP on 127.0.0.1: every operation the node sends, with the
// refusals that matter (wrong codes and tokens, other accounts' data, quotas, throttled attempts).
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "account_service/totp.hpp"
#include "account_service/tunnel.hpp"
#include "core/common/error.hpp"
#include "core/common/files.hpp"
#include "core/common/http_client.hpp"
#include "core/common/signed_request.hpp"
#include "core/common/text.hpp"
#include "core/store/sqlite.hpp"
#include "support/mail_servers.hpp"
#include "support/real_account_service.hpp"
#include "support/run_async.hpp"
#include "support/scoped_env.hpp"
#include "support/test_ca.hpp"

namespace corvane {
namespace {

using nlohmann::json;
using test::RealAccountService;

constexpr const char* kPassword = "a long password";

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

std::string error_of(const RealAccountService::Answer& a) {
    return a.body.is_object() && a.body.contains("error") ? a.body["error"].get<std::string>() : a.raw;
}

// Two accounts' worth of computers: Ann's first computer, with approval of new sign-ins on.
struct ServiceFixture : ::testing::Test {
    RealAccountService service;
    RealAccountService::SignedIn ann = service.sign_up("ann@example.test", kPassword, "Ann", "node-a");

    // A second computer of Ann's, let in by the first one.
    RealAccountService::SignedIn second_computer(const std::string& node_id) {
        RealAccountService::SignedIn b = service.log_in("ann@example.test", kPassword, node_id);
        const json& pending = b.answer["pending"];
        auto decided = service.call("approval_decide",
                                    {{"id", pending["id"]}, {"approve", true}, {"number", pending["number"]}}, ann.token);
        EXPECT_EQ(decided.status, 200) << decided.raw;
        return b;
    }
};

TEST_F(ServiceFixture, SignUpTakesItsEmailedCodeAndSignInChecksThePassword) {
    EXPECT_EQ(service.call("status", json::object()).body, json({{"signup", "open"}}));
    EXPECT_EQ(ann.answer["account"]["email"], "ann@example.test");
    EXPECT_EQ(ann.answer["account"]["name"], "Ann");
    EXPECT_FALSE(ann.answer.contains("pending"));

    // The code is sent (shown to the host here), a wrong one is refused with a text about the code.
    auto sent = service.call("signup_code", {{"email", "Bob@Example.test"}, {"invite", ""}});
    EXPECT_EQ(sent.status, 200);
    EXPECT_EQ(sent.body["shown_on_host"], true);
    json signup{{"name", "Bob"}, {"email", "bob@example.test"}, {"password", kPassword}, {"terms", "t"},
                {"email_code", "000000"}, {"node_id", "node-b"}, {"platform", "linux"}};
    if (service.code_for("bob@example.test") == "000000") signup["email_code"] = "111111";
    auto wrong = service.call("signup", signup);
    EXPECT_EQ(wrong.status, 400);
    EXPECT_NE(error_of(wrong).find("code"), std::string::npos);
    signup["email_code"] = service.code_for("bob@example.test");
    signup["password"] = "short";
    EXPECT_EQ(error_of(service.call("signup", signup)), "The password needs at least 8 characters.");
    signup["password"] = kPassword;
    EXPECT_EQ(service.call("signup", signup).status, 200);
    EXPECT_THROW(service.code_for("bob@example.test"), std::runtime_error);  // no longer shown to the host
    // The code is taken once.
    EXPECT_EQ(service.call("signup", signup).status, 409);
    EXPECT_EQ(service.call("signup_code", {{"email", "ann@example.test"}}).status, 409);

    auto bad = service.call("login", {{"email", "ann@example.test"}, {"password", "not the password"}, {"node_id", "node-a"}});
    EXPECT_EQ(bad.status, 400);
    EXPECT_EQ(error_of(bad), "That e-mail and password do not match an account.");
    EXPECT_EQ(error_of(service.call("login", {{"email", "nobody@example.test"}, {"password", kPassword}, {"node_id", "x"}})),
              error_of(bad));
    // The computer that made the account signs in again without waiting for an approval.
    auto again = service.log_in("ann@example.test", kPassword, "node-a");
    EXPECT_FALSE(again.token.empty());
    EXPECT_FALSE(again.answer.contains("pending"));
    EXPECT_EQ(service.call("me", json::object(), again.token).body["account"]["id"], ann.account);
}

TEST_F(ServiceFixture, AKnownDeviceIdWithoutThatDevicesKeyWaitsForAnApproval) {
    // Other computers see a device's id: with the password alone, it does not pass for that device.
    for (const std::string key : {"", "key-of-someone-else"}) {
        auto claimed = service.log_in("ann@example.test", kPassword, "node-a", key);
        EXPECT_TRUE(claimed.answer.contains("pending")) << "key '" << key << "': " << claimed.answer.dump();
        EXPECT_EQ(service.call("nodes", json::object(), claimed.token).status, 403);
        EXPECT_EQ(service.call("node_register", {{"node_id", "node-a"}, {"name", "A"}}, claimed.token).status, 403);
    }
    // The device itself, with its key, comes in again at once; so does a new key once it was approved.
    EXPECT_FALSE(service.log_in("ann@example.test", kPassword, "node-a").answer.contains("pending"));
    auto renewed = service.log_in("ann@example.test", kPassword, "node-a", "a new key of node-a");
    ASSERT_TRUE(renewed.answer.contains("pending"));
    const json pending = renewed.answer["pending"];
    EXPECT_EQ(service.call("approval_decide", {{"id", pending["id"]}, {"approve", true}, {"number", pending["number"]}},
                           ann.token)
                  .status,
              200);
    EXPECT_FALSE(service.log_in("ann@example.test", kPassword, "node-a", "a new key of node-a").answer.contains("pending"));
    EXPECT_TRUE(service.log_in("ann@example.test", kPassword, "node-a").answer.contains("pending"));
}

// Wrong passwords are counted per account and caller: ten from one caller turn that caller away, the
// right password included, while the owner signing in from another address is still heard. All
// callers together have a looser cap per account, which refuses everyone once passed, and a caller
// has a cap of its own across accounts (an unknown e-mail counts as a known one does). A right
// password uses none of the allowance.
TEST(AccountServiceSignIn, WrongPasswordsTurnAwayTheirCallerAndAreBoundedPerAccount) {
    struct Step {
        std::string from;  // the caller's address
        std::string email;
        bool right = false;  // the account's password, else a wrong one
        int times = 1;
        int status = 400;
    };
    const std::string ann = "ann@example.test";
    std::vector<Step> many_callers;
    for (int i = 0; i < 10; ++i) many_callers.push_back({"127.0.1." + std::to_string(i + 1), ann, false, 10, 400});
    many_callers.push_back({"127.0.0.3", ann, true, 1, 429});
    many_callers.push_back({"127.0.0.3", "nobody@example.test", false, 1, 400});
    struct Case {
        const char* what;
        std::vector<Step> steps;
    };
    const Case cases[] = {
        {"ten wrong from one caller",
         {{"127.0.0.2", ann, false, 10, 400},
          {"127.0.0.2", ann, true, 1, 429},
          {"127.0.0.2", ann, false, 1, 429},
          {"127.0.0.3", ann, true, 1, 200},
          {"127.0.0.3", ann, false, 1, 400}}},
        {"a hundred wrong from ten callers", many_callers},
        {"thirty wrong from one caller across accounts",
         {{"127.0.0.2", "nobody@example.test", false, 10, 400},
          {"127.0.0.2", "noone@example.test", false, 10, 400},
          {"127.0.0.2", ann, false, 10, 400},
          {"127.0.0.2", "someone@example.test", false, 1, 429},
          {"127.0.0.3", ann, true, 1, 200}}},
        {"right passwords between wrong ones",
         {{"127.0.0.2", ann, false, 9, 400},
          {"127.0.0.2", ann, true, 5, 200},
          {"127.0.0.2", ann, false, 1, 400},
          {"127.0.0.2", ann, true, 1, 429}}},
    };
    auto run = [&](const Case& c) {
        RealAccountService service;
        service.sign_up(ann, kPassword, "Ann", "node-a");
        for (const Step& step : c.steps) {
            const json body{{"email", step.email}, {"password", step.right ? kPassword : "wrong one"}, {"node_id", "n"}};
            for (int i = 0; i < step.times; ++i) {
                auto answer = service.call("login", body, "", step.from);
                ASSERT_EQ(answer.status, step.status)
                    << c.what << ": " << step.from << " " << step.email << (step.right ? " right" : " wrong") << " #" << i
                    << ": " << answer.raw;
                if (step.status == 429) EXPECT_EQ(error_of(answer), "Too many attempts. Wait a few minutes and try again.");
            }
        }
    };
    for (const Case& c : cases) run(c);
}

// Holds password checks at the service until three are under way at once, or until every call not yet
// answered is held here, so that the calls of a test meet inside the check, whatever the machine's
// speed, and none waits on one that cannot come (the service's pool has at least four workers: while
// two are held, others answer the rest).
class PasswordChecksMeet {
public:
    explicit PasswordChecksMeet(int calls) : pending_(calls) {}

    // At the service, with the database let go.
    void checking() {
        std::unique_lock lock(mutex_);
        ++checked_;
        const int meeting = meeting_;
        if (++held_ == 3 || held_ == pending_) {
            next_meeting();
            return;
        }
        if (!changed_.wait_for(lock, std::chrono::seconds(30), [&] { return meeting_ != meeting; })) stuck_ = true;
    }
    // A call of the test has its answer.
    void answered() {
        std::lock_guard lock(mutex_);
        if (--pending_ == held_ && held_ > 0) next_meeting();
    }
    bool stuck() {
        std::lock_guard lock(mutex_);
        return stuck_;
    }
    // How many passwords the service has checked.
    int checked() {
        std::lock_guard lock(mutex_);
        return checked_;
    }

private:
    void next_meeting() {
        held_ = 0;
        ++meeting_;
        changed_.notify_all();
    }

    std::mutex mutex_;  // guards every member below
    std::condition_variable changed_;
    int pending_;
    int held_ = 0;
    int meeting_ = 0;
    int checked_ = 0;
    bool stuck_ = false;
};

// Wrong passwords sent at the same time are counted before any is checked: no more passwords than the
// limit are checked (one checked past it could let a guess in), and the rest are refused.
TEST(AccountServiceSignIn, PasswordsSentAtTheSameTimeAreCheckedNoMoreThanTheLimit) {
    constexpr int kCalls = 24;
    for (const std::string op : {"login", "verify_password"}) {
        PasswordChecksMeet meet(kCalls);
        RealAccountService::Options options;
        options.checking_password = [&meet] { meet.checking(); };
        RealAccountService service(options);
        const auto ann = service.sign_up("ann@example.test", kPassword, "Ann", "node-a");
        const json body{{"email", "ann@example.test"}, {"password", "wrong one"}, {"node_id", "n"}};
        const std::string token = op == "login" ? "" : ann.token;
        std::vector<std::future<int>> answers;
        for (int i = 0; i < kCalls; ++i)
            answers.push_back(std::async(std::launch::async, [&service, &meet, op, body, token] {
                const int status = service.call(op, body, token).status;
                meet.answered();
                return status;
            }));
        std::vector<int> statuses;
        for (auto& answer : answers) statuses.push_back(answer.get());
        EXPECT_FALSE(meet.stuck()) << op;
        EXPECT_EQ(meet.checked(), 10) << op;
        EXPECT_EQ(std::count(statuses.begin(), statuses.end(), 400), 10) << op << ": " << json(statuses).dump();
        EXPECT_EQ(std::count(statuses.begin(), statuses.end(), 429), kCalls - 10) << op << ": " << json(statuses).dump();
    }
}

// Whether an address has an account is told (the page says so), but to a caller only as often as it
// may ask for codes: past that, a known address is refused like any other.
TEST_F(ServiceFixture, AskingAfterAKnownEmailIsLimitedPerCaller) {
    const json asks[] = {
        {{"op", "signup_code"}, {"body", {{"email", "ann@example.test"}}}},
        {{"op", "signup"},
         {"body", {{"name", "Ann"}, {"email", "ann@example.test"}, {"password", kPassword}, {"terms", "t"},
                   {"email_code", "123456"}, {"node_id", "node-x"}}}},
    };
    for (const json& ask : asks) {
        const std::string op = ask["op"];
        int known = 0;
        RealAccountService::Answer answer;
        while ((answer = service.call(op, ask["body"])).status == 409 && known <= 30) ++known;
        EXPECT_EQ(answer.status, 429) << op << " after " << known;
        EXPECT_EQ(error_of(answer), "Too many attempts. Wait a few minutes and try again.") << op;
        EXPECT_GE(known, 29) << op;
        json unknown = ask["body"];
        unknown["email"] = "nobody@example.test";
        EXPECT_EQ(service.call(op, unknown).status, 429) << op;
    }
}

TEST_F(ServiceFixture, ANewComputerWaitsUntilAnotherOneApprovesItWithItsNumber) {
    auto b = service.log_in("ann@example.test", kPassword, "node-b");
    ASSERT_TRUE(b.answer.contains("pending")) << b.answer.dump();
    const json pending = b.answer["pending"];
    EXPECT_EQ(pending["status"], "waiting");
    EXPECT_GE(pending["number"].get<int>(), 10);
    EXPECT_EQ(pending["devices"][0]["node_id"], "node-a");

    // While it waits, the new computer may only ask about its approval (and register itself).
    auto me = service.call("me", json::object(), b.token);
    EXPECT_EQ(me.status, 403);
    EXPECT_FALSE(me.body.contains("signed_out"));
    EXPECT_EQ(service.call("approval_status", json::object(), b.token).body["status"], "waiting");
    EXPECT_EQ(service.call("node_register", {{"node_id", "node-b"}, {"name", "B"}}, b.token).status, 200);
    EXPECT_EQ(service.call("approval_target", {{"node_id", "node-a"}}, b.token).body["target"], "node-a");

    auto events = service.call("events", {{"since", 0}, {"node_id", "node-a"}}, ann.token);
    ASSERT_EQ(events.body["approvals"].size(), 1u);
    EXPECT_EQ(events.body["approvals"][0]["id"], pending["id"]);

    const int other = pending["number"].get<int>() == 99 ? 98 : pending["number"].get<int>() + 1;
    auto wrong = service.call("approval_decide", {{"id", pending["id"]}, {"approve", true}, {"number", other}}, ann.token);
    EXPECT_EQ(error_of(wrong), "That number does not match the one on the new device.");
    EXPECT_EQ(service.call("approval_decide", {{"id", pending["id"]}, {"approve", true}, {"number", pending["number"]}}, ann.token)
                  .body["status"],
              "approved");
    EXPECT_EQ(service.call("approval_status", json::object(), b.token).body["status"], "approved");
    EXPECT_EQ(service.call("me", json::object(), b.token).status, 200);

    auto news = service.call("events", {{"since", 0}, {"node_id", "node-a"}}, ann.token).body;
    EXPECT_TRUE(news["approvals"].empty());
    bool told = false;
    for (const json& e : news["events"])
        told = told || (e["kind"] == "new_device" && e["data"]["node_id"] == "node-b" && e["data"]["approved_by"] == "node-a");
    EXPECT_TRUE(told) << news.dump();
    EXPECT_GT(news["last"].get<int>(), 0);

    // Turned down: the waiting computer hears it, and its token is good for nothing else.
    auto c = service.log_in("ann@example.test", kPassword, "node-c");
    EXPECT_EQ(service.call("approval_decide", {{"id", c.answer["pending"]["id"]}, {"approve", false}, {"number", 0}}, ann.token)
                  .body["status"],
              "denied");
    EXPECT_EQ(service.call("approval_status", json::object(), c.token).body["status"], "denied");
    auto out = service.call("me", json::object(), c.token);
    EXPECT_EQ(out.status, 401);
    EXPECT_EQ(out.body["signed_out"], true);

    // Approved by a code e-mailed to the account instead.
    auto d = service.log_in("ann@example.test", kPassword, "node-d");
    EXPECT_EQ(service.call("approval_email", json::object(), d.token).status, 200);
    EXPECT_EQ(service.call("approval_code", {{"code", service.code_for("ann@example.test")}}, d.token).body["status"], "approved");
    EXPECT_EQ(service.call("nodes", json::object(), d.token).status, 200);

    // With the setting off, new sign-ins need no approval.
    EXPECT_EQ(service.call("approve_setting", {{"on", false}}, ann.token).body["approve_new"], false);
    EXPECT_FALSE(service.log_in("ann@example.test", kPassword, "node-e").answer.contains("pending"));
}

TEST(AccountServiceTwoStep, TotpCodesAndRecoveryCodesAreTakenOnce) {
    std::atomic<int64_t> clock{1'900'000'000};
    RealAccountService::Options options;
    options.clock = [&clock] { return clock.load(); };
    RealAccountService service(options);
    auto ann = service.sign_up("ann@example.test", kPassword, "Ann", "node-a");

    EXPECT_EQ(service.call("totp_begin", {{"password", "wrong one"}}, ann.token).status, 400);
    auto begun = service.call("totp_begin", {{"password", kPassword}}, ann.token).body;
    const std::string secret = base32_decode(begun["secret"].get<std::string>());
    EXPECT_EQ(begun["uri"].get<std::string>().rfind("otpauth://totp/", 0), 0u);
    auto code_now = [&] { return account_service::totp_code(secret, clock / account_service::kTotpStep); };
    EXPECT_EQ(service.call("totp_confirm", {{"code", "123"}}, ann.token).status, 400);
    auto confirmed = service.call("totp_confirm", {{"code", code_now()}}, ann.token).body;
    ASSERT_EQ(confirmed["recovery"].size(), 10u);
    auto status = service.call("totp_status", json::object(), ann.token).body;
    EXPECT_EQ(status["enabled"], true);
    EXPECT_EQ(status["recovery_left"], 10);

    auto second = [&](const std::string& code) {
        auto first = service.log_in("ann@example.test", kPassword, "node-a");
        EXPECT_EQ(first.answer["second_step"], true);
        EXPECT_TRUE(first.token.empty());
        return service.call("login_code", {{"pending", first.answer["pending"]}, {"code", code}, {"node_id", "node-a"}});
    };
    // The code that turned it on was taken: it does not sign in.
    EXPECT_EQ(second(code_now()).status, 400);
    clock += 30;
    auto in = second(code_now());
    EXPECT_EQ(in.status, 200) << in.raw;
    EXPECT_FALSE(in.body["token"].get<std::string>().empty());
    EXPECT_EQ(second(code_now()).status, 400);  // a replay of the same code
    const std::string recovery = confirmed["recovery"][0];
    EXPECT_EQ(second(recovery).status, 200);
    EXPECT_EQ(second(recovery).status, 400);
    EXPECT_EQ(service.call("totp_status", json::object(), ann.token).body["recovery_left"], 9);

    // A pending sign-in is taken once too.
    auto first = service.log_in("ann@example.test", kPassword, "node-a");
    clock += 30;
    json step{{"pending", first.answer["pending"]}, {"code", code_now()}, {"node_id", "node-a"}};
    EXPECT_EQ(service.call("login_code", step).status, 200);
    EXPECT_EQ(service.call("login_code", step).status, 400);

    clock += 30;
    EXPECT_EQ(service.call("totp_disable", {{"code", code_now()}, {"password", kPassword}}, ann.token).status, 200);
    EXPECT_FALSE(service.log_in("ann@example.test", kPassword, "node-a").token.empty());
}

// The second step of a sign-in is reached with the password alone: its wrong codes are counted per
// account and caller, as wrong passwords are, so that whoever learnt the password cannot keep the
// owner, who has the codes, from signing in; all callers together have a looser cap.
TEST(AccountServiceTwoStep, WrongSignInCodesTurnAwayTheirCallerAndAreBoundedPerAccount) {
    struct Step {
        std::string from;
        bool right = false;  // the authenticator's current code, else a wrong one
        int times = 1;
        int status = 400;
    };
    struct Case {
        const char* what;
        std::vector<Step> steps;
    };
    const Case cases[] = {
        {"ten wrong from one caller",
         {{"127.0.0.2", false, 10, 400}, {"127.0.0.2", true, 1, 429}, {"127.0.0.3", true, 1, 200}}},
        {"thirty wrong from three callers",
         {{"127.0.0.2", false, 10, 400},
          {"127.0.0.3", false, 10, 400},
          {"127.0.0.4", false, 10, 400},
          {"127.0.0.5", true, 1, 429}}},
    };
    auto run = [](const Case& c) {
        std::atomic<int64_t> clock{1'900'000'000};
        RealAccountService::Options options;
        options.clock = [&clock] { return clock.load(); };
        RealAccountService service(options);
        auto ann = service.sign_up("ann@example.test", kPassword, "Ann", "node-a");
        const std::string secret =
            base32_decode(service.call("totp_begin", {{"password", kPassword}}, ann.token).body["secret"].get<std::string>());
        auto code_now = [&] { return account_service::totp_code(secret, clock / account_service::kTotpStep); };
        // A code of none of the steps around now.
        auto wrong_code = [&] {
            const int64_t step = clock / account_service::kTotpStep;
            for (std::string code : {"000000", "111111", "222222", "333333"})
                if (code != account_service::totp_code(secret, step - 1) && code != account_service::totp_code(secret, step) &&
                    code != account_service::totp_code(secret, step + 1))
                    return code;
            return std::string("x");
        };
        ASSERT_EQ(service.call("totp_confirm", {{"code", code_now()}}, ann.token).status, 200);
        for (const Step& step : c.steps) {
            for (int i = 0; i < step.times; ++i) {
                auto first = service.call("login", {{"email", "ann@example.test"}, {"password", kPassword}, {"node_id", "node-a"}},
                                          "", step.from);
                ASSERT_EQ(first.body["second_step"], true) << c.what << ": " << first.raw;
                if (step.right) clock += 30;  // a code is taken once: the right one is of a new step
                const std::string code = step.right ? code_now() : wrong_code();
                auto answer = service.call("login_code", {{"pending", first.body["pending"]}, {"code", code}, {"node_id", "node-a"}},
                                           "", step.from);
                ASSERT_EQ(answer.status, step.status) << c.what << ": " << step.from << " #" << i << ": " << answer.raw;
            }
        }
    };
    for (const Case& c : cases) run(c);
}

TEST_F(ServiceFixture, PasswordChangeResetAndDeletion) {
    EXPECT_EQ(service.call("verify_password", {{"password", kPassword}}, ann.token).status, 200);
    EXPECT_EQ(error_of(service.call("verify_password", {{"password", "nope nope"}}, ann.token)),
              "That is not the account password.");
    EXPECT_EQ(service.call("update", {{"name", "Ann B"}, {"share_chats", false}}, ann.token).body["account"]["name"], "Ann B");
    EXPECT_EQ(service.call("update", {{"password", "another password"}, {"current_password", "wrong"}}, ann.token).status, 400);
    EXPECT_EQ(service.call("update", {{"password", "another password"}, {"current_password", kPassword}}, ann.token).status, 200);
    EXPECT_EQ(service.call("login", {{"email", "ann@example.test"}, {"password", kPassword}, {"node_id", "node-a"}}).status, 400);

    // A reset signs every device out; the answer for an unknown address is the same. It forgets the
    // wrong passwords of the account: its owner, who forgot the password, signs in again at once.
    for (int i = 0; i < 9; ++i)  // ten wrong with the old password above: the account is turned away here
        EXPECT_EQ(service.call("login", {{"email", "ann@example.test"}, {"password", "wrong one"}, {"node_id", "node-a"}}).status, 400);
    EXPECT_EQ(service.call("login", {{"email", "ann@example.test"}, {"password", "another password"}, {"node_id", "node-a"}}).status, 429);
    auto asked = service.call("reset_request", {{"email", "ann@example.test"}});
    EXPECT_EQ(service.call("reset_request", {{"email", "nobody@example.test"}}).body, asked.body);
    EXPECT_EQ(service.call("reset", {{"email", "ann@example.test"}, {"code", "x"}, {"password", "third password"}}).status, 400);
    EXPECT_EQ(service.call("reset", {{"email", "ann@example.test"}, {"code", service.code_for("ann@example.test")},
                                     {"password", "third password"}})
                  .status,
              200);
    EXPECT_EQ(service.call("me", json::object(), ann.token).status, 401);
    auto back = service.log_in("ann@example.test", "third password", "node-a");

    EXPECT_EQ(service.call("delete", {{"password", "wrong"}}, back.token).status, 400);
    EXPECT_EQ(service.call("delete", {{"password", "third password"}}, back.token).status, 200);
    EXPECT_EQ(service.call("me", json::object(), back.token).status, 401);
    EXPECT_EQ(service.call("login", {{"email", "ann@example.test"}, {"password", "third password"}, {"node_id", "a"}}).status, 400);
}

TEST_F(ServiceFixture, ComputersRegisterAndAreListedWithTheirKeysAddressesAndOnlineState) {
    auto b = second_computer("node-b");
    auto wrong = service.call("node_register", {{"node_id", "node-a"}, {"name", "B"}}, b.token);
    EXPECT_EQ(wrong.status, 403);
    auto reg = service.call("node_register",
                            {{"node_id", "node-b"}, {"name", "Laptop"}, {"port", 7788}, {"addresses", {"10.0.0.2:7788"}},
                             {"wrapped_key", "sealed-b"}, {"version", "1.0.0"}, {"platform", "linux"}},
                            b.token);
    ASSERT_EQ(reg.status, 200) << reg.raw;
    EXPECT_EQ(reg.body["display_name"], "Computer node-b");  // the name the account keeps for it
    EXPECT_EQ(service.call("node_register", {{"node_id", "node-a"}, {"wrapped_key", "sealed-a"}}, ann.token).status, 200);

    // A poll makes a computer count as online.
    EXPECT_EQ(service.call("tunnel_poll", {{"node_id", "node-b"}}, b.token).body, json({{"requests", json::array()}}));
    json nodes = service.call("nodes", json::object(), ann.token).body["nodes"];
    ASSERT_EQ(nodes.size(), 2u);
    json laptop = nodes[0]["node_id"] == "node-b" ? nodes[0] : nodes[1];
    EXPECT_EQ(laptop["wrapped_key"], "sealed-b");
    EXPECT_EQ(laptop["addresses"], json({"10.0.0.2:7788"}));
    EXPECT_EQ(laptop["online"], true);
    EXPECT_EQ(laptop["kind"], "desktop");

    EXPECT_EQ(service.call("device_rename", {{"node_id", "node-b"}, {"name", " Work laptop "}}, ann.token).body["name"], "Work laptop");
    EXPECT_EQ(service.call("node_register", {{"node_id", "node-b"}, {"name", "Laptop"}}, b.token).body["display_name"], "Work laptop");
    json devices = service.call("devices", json::object(), ann.token).body;
    EXPECT_EQ(devices["approve_new"], true);
    for (const json& d : devices["devices"]) {
        EXPECT_EQ(d["this"], d["node_id"] == "node-a");
        EXPECT_EQ(d["state"], "connected");
    }

    EXPECT_EQ(service.call("node_forget", {{"node_id", "node-b"}}, ann.token).status, 409);
    EXPECT_EQ(service.call("device_signout", {{"node_id", "node-b"}}, ann.token).status, 200);
    auto gone = service.call("nodes", json::object(), b.token);
    EXPECT_EQ(gone.status, 401);
    EXPECT_EQ(gone.body, json({{"error", "Sign in first"}, {"signed_out", true}}));
    EXPECT_EQ(service.call("nodes", json::object(), ann.token).body["nodes"].size(), 1u);
    EXPECT_EQ(service.call("node_forget", {{"node_id", "node-b"}}, ann.token).status, 200);
    // Signed out from elsewhere, it must be approved again.
    EXPECT_TRUE(service.log_in("ann@example.test", kPassword, "node-b").answer.contains("pending"));

    EXPECT_EQ(service.call("logout", json::object(), ann.token).status, 200);
    EXPECT_EQ(service.call("me", json::object(), ann.token).status, 401);
    auto a2 = service.log_in("ann@example.test", kPassword, "node-a");
    EXPECT_EQ(service.call("logout_all", json::object(), a2.token).status, 200);
    EXPECT_EQ(service.call("me", json::object(), a2.token).status, 401);
}

TEST_F(ServiceFixture, TheRelayTunnelCarriesARequestAndItsPartsInOrderWithinTheAccount) {
    auto b = second_computer("node-b");
    service.call("node_register", {{"node_id", "node-a"}}, ann.token);

    // B asks A; A's poll (held until the request comes) takes it.
    auto polled = std::async(std::launch::async, [&] { return service.call("tunnel_poll", {{"node_id", "node-a"}}, ann.token); });
    auto opened = std::async(std::launch::async, [&] {
        return service.call("tunnel_request",
                            {{"node_id", "node-a"}, {"method", "POST"}, {"path", "/api/x"}, {"headers", {{"a", "b"}}},
                             {"body", base64_encode("hi")}},
                            b.token);
    });
    json requests = polled.get().body["requests"];
    for (int i = 0; requests.empty() && i < 20; ++i)
        requests = service.call("tunnel_poll", {{"node_id", "node-a"}}, ann.token).body["requests"];
    ASSERT_EQ(requests.size(), 1u);
    const std::string id = requests[0]["id"];
    EXPECT_EQ(requests[0]["request"],
              json({{"method", "POST"}, {"path", "/api/x"}, {"headers", {{"a", "b"}}}, {"body", base64_encode("hi")}}));
    // Another computer of the account may not answer for A, nor may another account.
    auto other = service.sign_up("eve@example.test", kPassword, "Eve", "node-e");
    json part{{"id", id}, {"seq", 1}, {"status", 200}, {"headers", json::object()}, {"body", base64_encode("world")}, {"done", true}};
    EXPECT_EQ(service.call("tunnel_respond", part, b.token).status, 404);
    EXPECT_EQ(service.call("tunnel_respond", part, other.token).status, 404);
    EXPECT_EQ(service.call("tunnel_respond", part, ann.token).status, 200);
    part["seq"] = 0;
    part["body"] = base64_encode("hello ");
    part["done"] = false;
    part["headers"] = {{"content-type", "text/plain"}};
    EXPECT_EQ(service.call("tunnel_respond", part, ann.token).status, 200);

    json first = opened.get().body;
    EXPECT_EQ(first["id"], id);
    json chunks = first["chunks"];
    if (chunks.empty()) chunks = service.call("tunnel_more", {{"id", id}, {"after", -1}}, b.token).body["chunks"];
    std::string joined;
    int64_t after = -1;
    for (int round = 0; round < 5; ++round) {
        for (const json& c : chunks) {
            EXPECT_GT(c["seq"].get<int64_t>(), after);
            after = c["seq"];
            joined += base64_decode(c["body"].get<std::string>()).value_or("?");
        }
        if (joined.size() == 11) break;
        chunks = service.call("tunnel_more", {{"id", id}, {"after", after}}, b.token).body["chunks"];
    }
    EXPECT_EQ(joined, "hello world");
    EXPECT_EQ(service.call("tunnel_more", {{"id", id}, {"after", -1}}, other.token).status, 404);
    // A wait with nothing to give ends empty after the hold.
    EXPECT_EQ(service.call("tunnel_poll", {{"node_id", "node-a"}}, ann.token).body["requests"], json::array());
    EXPECT_EQ(service.call("tunnel_poll", {{"node_id", "node-b"}}, ann.token).status, 403);
    EXPECT_EQ(service.call("tunnel_request", {{"node_id", "node-e"}, {"path", "/api/x"}}, b.token).status, 404);

    // Parts held back by a gap count with their headers: an answering computer cannot pile them up.
    auto asked = std::async(std::launch::async, [&] {
        return service.call("tunnel_request", {{"node_id", "node-a"}, {"path", "/api/y"}}, b.token);
    });
    json waiting;
    for (int i = 0; waiting.empty() && i < 20; ++i)
        waiting = service.call("tunnel_poll", {{"node_id", "node-a"}}, ann.token).body["requests"];
    ASSERT_EQ(waiting.size(), 1u);
    json held{{"id", waiting[0]["id"]}, {"seq", 5}, {"status", 200}, {"headers", {{"x", std::string(9 << 20, 'h')}}},
              {"body", ""}, {"done", false}};
    EXPECT_EQ(service.call("tunnel_respond", held, ann.token).status, 200);
    held["seq"] = 7;
    EXPECT_EQ(service.call("tunnel_respond", held, ann.token).status, 413);
    asked.get();
}

// Another account, whose computer has the same id as one of Ann's, reaches nothing of Ann's by naming
// it: not her computers, mailbox items, hook box, waiting sign-in, backup upload, big body in parts,
// relayed requests, shared chat or people; and what it asks leaves Ann's things as they were.
TEST_F(ServiceFixture, AnotherAccountReachesNothingOfAnAccountByNamingIt) {
    auto b = second_computer("node-b");
    auto eve = service.sign_up("eve@example.test", kPassword, "Eve", "node-b");
    ASSERT_FALSE(eve.answer.contains("pending"));
    const std::string w = base64_encode("wrapped");
    ASSERT_EQ(service.call("mail_put", {{"to", "node-b"}, {"name", "part-1"}, {"data", "for B"}}, ann.token).status, 200);
    const std::string box_url = service.call("hook_url", {{"node_id", "node-b"}}, b.token).body["url"];
    ASSERT_EQ(service.request("POST", box_url.substr(box_url.find("hook.php")), "call").status, 200);
    const json waiting = service.log_in("ann@example.test", kPassword, "node-c").answer["pending"];
    const std::string upload =
        service.call("backup_begin", {{"size", 4}, {"parts", 1}, {"sha256", sha256_hex("back")}}, ann.token).body["id"];
    const std::string big =
        service.call("tunnel_upload", {{"node_id", "node-b"}, {"body", "AAAA"}}, ann.token).body["upload"];
    const json chat{{"id", "chat-a"}, {"title_sealed", w}, {"wraps", {{{"account", ann.account}, {"wrapped", w}}}}};
    ASSERT_EQ(service.call("shared_create", chat, ann.token).status, 200);
    ASSERT_EQ(service.call("shared_post", {{"chat", "chat-a"}, {"kind", "human"}, {"key_version", 1}, {"body", w}}, ann.token)
                  .body["seq"],
              1);
    // A request from Ann's first computer waits for her node-b.
    const std::string asked =
        service.call("tunnel_request", {{"node_id", "node-b"}, {"path", "/api/x"}}, ann.token).body["id"];

    struct Case {
        const char* op;
        json body;
        int status;
        json answer;  // the whole answer when given
    };
    const Case cases[] = {
        {"mail_list", {{"node_id", "node-b"}}, 200, {{"items", json::array()}}},
        {"mail_get", {{"node_id", "node-b"}, {"name", "part-1"}}, 404, {{"error", "no such item"}}},
        {"mail_del", {{"node_id", "node-b"}, {"name", "part-1"}}, 200, {{"ok", true}}},
        {"hook_drain", {{"node_id", "node-b"}}, 200, {{"events", json::array()}}},
        {"tunnel_poll", {{"node_id", "node-b"}}, 200, {{"requests", json::array()}}},
        {"tunnel_more", {{"id", asked}, {"after", -1}}, 404, {}},
        {"tunnel_respond", {{"id", asked}, {"seq", 0}, {"status", 200}, {"body", ""}, {"done", true}}, 404, {}},
        {"tunnel_upload", {{"node_id", "node-b"}, {"upload", big}, {"body", "AAAA"}}, 404, {}},
        {"tunnel_request", {{"node_id", "node-b"}, {"path", "/api/x"}, {"upload", big}}, 404, {}},
        {"device_rename", {{"node_id", "node-a"}, {"name", "Mine"}}, 404, {}},
        {"device_signout", {{"node_id", "node-a"}}, 404, {}},
        {"node_forget", {{"node_id", "node-c"}}, 404, {}},
        {"approval_decide", {{"id", waiting["id"]}, {"approve", true}, {"number", waiting["number"]}}, 404, {}},
        {"backup_end", {{"id", upload}}, 404, {}},
        {"shared_since", {{"chat", "chat-a"}, {"after", 0}}, 404, {}},
        {"shared_post", {{"chat", "chat-a"}, {"kind", "human"}, {"key_version", 1}, {"body", w}}, 404, {}},
        {"shared_add", {{"chat", "chat-a"}, {"wraps", {{{"account", eve.account}, {"wrapped", w}}}}}, 404, {}},
        {"shared_remove", {{"chat", "chat-a"}, {"account", ann.account}}, 404, {}},
        {"shared_delete", {{"chat", "chat-a"}, {"seq", 1}}, 404, {}},
        {"shared_create",
         {{"id", "chat-e"},
          {"title_sealed", w},
          {"wraps", {{{"account", eve.account}, {"wrapped", w}}, {{"account", ann.account}, {"wrapped", w}}}}},
         403,
         {}},
        {"people_answer", {{"account", ann.account}, {"accept", true}}, 404, {}},
    };
    for (const Case& c : cases) {
        auto answer = service.call(c.op, c.body, eve.token);
        EXPECT_EQ(answer.status, c.status) << c.op << ": " << answer.raw;
        if (!c.answer.is_null()) EXPECT_EQ(answer.body, c.answer) << c.op;
    }
    const test::HeaderList eve_auth{{"authorization", "Bearer " + eve.token}};
    EXPECT_EQ(service.request("POST", "backup.php?op=part&id=" + upload + "&i=0", "back", eve_auth).status, 404);

    // Ann's things are as they were.
    EXPECT_EQ(service.call("mail_get", {{"node_id", "node-b"}, {"name", "part-1"}}, b.token).body["data"], "for B");
    EXPECT_EQ(service.call("hook_drain", {{"node_id", "node-b"}}, b.token).body["events"].size(), 1u);
    json requests = service.call("tunnel_poll", {{"node_id", "node-b"}}, b.token).body["requests"];
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0]["id"], asked);
    json devices = service.call("devices", json::object(), ann.token).body["devices"];
    for (const json& d : devices) EXPECT_NE(d["name"], "Mine") << devices.dump();
    EXPECT_EQ(service.call("me", json::object(), ann.token).status, 200);
    EXPECT_EQ(service.call("events", {{"since", 0}}, ann.token).body["approvals"].size(), 1u);
    EXPECT_EQ(service.request("POST", "backup.php?op=part&id=" + upload + "&i=0", "back",
                              {{"authorization", "Bearer " + ann.token}})
                  .status,
              200);
    EXPECT_EQ(service.call("tunnel_upload", {{"node_id", "node-b"}, {"upload", big}, {"body", "AAAA"}}, ann.token).status, 200);
    json since = service.call("shared_since", {{"chat", "chat-a"}, {"after", 0}}, ann.token).body;
    ASSERT_EQ(since["messages"].size(), 1u);
    EXPECT_EQ(since["messages"][0]["kind"], "human");
    EXPECT_EQ(service.call("shared_list", json::object(), ann.token).body["chats"][0]["members"].size(), 1u);
}

// A chat's attachment of 20 MB through the tunnel: sent whole, its base64 is more than one call of
// the service takes; sent in parts, the computer's poll gets the very request it would have got had
// the body come whole. Past 50 MB, and past the bodies the service (or one account) holds at once, the
// refusal says why.
TEST_F(ServiceFixture, TheRelayTunnelCarriesABigBodyInPartsToTheComputerAsOneRequest) {
    auto b = second_computer("node-b");
    std::string file(20'000'000, '\0');
    for (size_t i = 0; i < file.size(); ++i) file[i] = static_cast<char>((i * 7919) >> 3);
    const std::string text = base64_encode(file);
    const json head{{"node_id", "node-a"}, {"method", "POST"}, {"path", "/api/sessions/c1/files"},
                    {"headers", {{"x-filename", "big.bin"}}}};

    json whole = head;
    whole["body"] = text;
    EXPECT_EQ(service.call("tunnel_request", whole, b.token).status, 413);

    constexpr size_t kPart = 4 * 1024 * 1024;  // base64 text: whole 3-byte groups in each part
    std::string upload;
    for (size_t at = 0; at < text.size(); at += kPart) {
        auto sent = service.call("tunnel_upload", {{"node_id", "node-a"}, {"upload", upload}, {"body", text.substr(at, kPart)}},
                                 b.token);
        ASSERT_EQ(sent.status, 200) << sent.raw;
        if (upload.empty()) upload = sent.body["upload"];
        EXPECT_EQ(sent.body["upload"], upload);
    }
    // Only the account's own computer it was meant for can be sent it.
    auto other = service.sign_up("eve@example.test", kPassword, "Eve", "node-e");
    json asked = head;
    asked["upload"] = upload;
    asked["node_id"] = "node-e";
    EXPECT_EQ(service.call("tunnel_request", asked, other.token).status, 404);
    asked["node_id"] = "node-a";
    auto opened = std::async(std::launch::async, [&] { return service.call("tunnel_request", asked, b.token); });
    json requests;
    for (int i = 0; requests.empty() && i < 20; ++i)
        requests = service.call("tunnel_poll", {{"node_id", "node-a"}}, ann.token).body["requests"];
    ASSERT_EQ(requests.size(), 1u);
    json expected = head;
    expected.erase("node_id");
    expected["body"] = text;
    EXPECT_EQ(requests[0]["request"], expected);
    EXPECT_EQ(opened.get().status, 200);
    // The upload went with its request.
    EXPECT_EQ(service.call("tunnel_request", asked, b.token).status, 404);

    // A body past 50 MB is refused with words the page shows, and its parts are let go.
    const std::string big_part(12'000'000, 'A');
    std::string past;
    int status = 200;
    json refused;
    for (int i = 0; status == 200 && i < 10; ++i) {
        auto sent = service.call("tunnel_upload", {{"node_id", "node-a"}, {"upload", past}, {"body", big_part}}, b.token);
        status = sent.status;
        refused = sent.body;
        if (past.empty() && status == 200) past = sent.body["upload"];
    }
    EXPECT_EQ(status, 413);
    EXPECT_EQ(refused, json({{"error", account_service::kTunnelBodyTooBig}}));
    EXPECT_EQ(service.call("tunnel_upload", {{"node_id", "node-a"}, {"upload", past}, {"body", "AAAA"}}, b.token).status, 404);

    // An account holds its share of the bodies in parts the service holds at once, so that another
    // account still gets one; past them all every account waits; one is taken once one has gone.
    static_assert(account_service::kBigBodiesAtOnce >= 2 * account_service::kBigBodiesPerAccount);
    const json first_part{{"node_id", "node-a"}, {"body", "AAAA"}};
    std::vector<std::string> held;
    for (size_t i = 0; i < account_service::kBigBodiesPerAccount; ++i) {
        auto sent = service.call("tunnel_upload", first_part, b.token);
        ASSERT_EQ(sent.status, 200) << sent.raw;
        held.push_back(sent.body["upload"]);
    }
    auto busy = service.call("tunnel_upload", first_part, b.token);
    EXPECT_EQ(busy.status, 503);
    EXPECT_EQ(busy.body, json({{"error", account_service::kTunnelBodiesBusy}}));
    const json eves_part{{"node_id", "node-e"}, {"body", "AAAA"}};
    for (size_t i = account_service::kBigBodiesPerAccount; i < account_service::kBigBodiesAtOnce; ++i)
        EXPECT_EQ(service.call("tunnel_upload", eves_part, other.token).status, 200) << "body " << i;
    auto fay = service.sign_up("fay@example.test", kPassword, "Fay", "node-f");
    busy = service.call("tunnel_upload", {{"node_id", "node-f"}, {"body", "AAAA"}}, fay.token);
    EXPECT_EQ(busy.status, 503);
    EXPECT_EQ(busy.body, json({{"error", account_service::kTunnelBodiesBusy}}));
    asked["upload"] = held[0];
    auto second = std::async(std::launch::async, [&] { return service.call("tunnel_request", asked, b.token); });
    // Once the computer has taken the request that carried it, another body may come.
    requests = json::array();
    for (int i = 0; requests.empty() && i < 20; ++i)
        requests = service.call("tunnel_poll", {{"node_id", "node-a"}}, ann.token).body["requests"];
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0]["request"]["body"], "AAAA");
    EXPECT_EQ(service.call("tunnel_upload", {{"node_id", "node-a"}, {"body", "AAAA"}}, b.token).status, 200);
    second.get();
}

// What relayed requests and answers hold in memory is bounded across every account, and an account
// holds at most a quarter of it: past its share an account's request is refused as when its tunnels
// are full (and its computer's answer as when the asker has not read it, which the computer offers
// again), past the whole every account's request is, and the room comes back as requests are taken
// and answers read. With the default limit a request as big as a call takes still passes.
TEST(AccountServiceTunnel, WhatTunnelsHoldInMemoryIsBoundedPerAccountAndInAll) {
    account_service::ServiceSettings settings;
    settings.tunnel_max_bytes = 4 * 1024 * 1024;  // an account's share: 1 MiB
    RealAccountService::Options options;
    options.settings = settings;
    RealAccountService service(options);
    std::vector<RealAccountService::SignedIn> people;
    for (int i = 0; i < 6; ++i)
        people.push_back(service.sign_up("p" + std::to_string(i) + "@example.test", kPassword, "P", "node-" + std::to_string(i)));
    const std::string body(700'000, 'A');  // an account's share holds one such request or part, not two
    auto ask = [&](int who) {
        return service.call("tunnel_request", {{"node_id", "node-" + std::to_string(who)}, {"path", "/api/x"}, {"body", body}},
                            people[who].token);
    };
    auto take = [&](int who) {
        return service.call("tunnel_poll", {{"node_id", "node-" + std::to_string(who)}}, people[who].token).body["requests"];
    };
    const json full{{"error", "Too many relayed requests are waiting for this account. Try again in a moment."}};

    auto first = ask(0);
    ASSERT_EQ(first.status, 200) << first.raw;
    auto refused = ask(0);
    EXPECT_EQ(refused.status, 429);
    EXPECT_EQ(refused.body, full);
    for (int who = 1; who < 5; ++who) EXPECT_EQ(ask(who).status, 200) << "account " << who;
    // Five such requests are held: a sixth passes the whole, though its account holds none.
    refused = ask(5);
    EXPECT_EQ(refused.status, 429);
    EXPECT_EQ(refused.body, full);
    // A request its computer took is held no more.
    for (int who = 0; who < 5; ++who) ASSERT_EQ(take(who).size(), 1u) << "account " << who;
    EXPECT_EQ(ask(5).status, 200);
    EXPECT_EQ(ask(0).status, 200);

    // The answer's parts count against the account too, until the asker has read them.
    const std::string id = first.body["id"];
    json part{{"id", id}, {"seq", 0}, {"status", 200}, {"body", body}, {"done", false}};
    ASSERT_EQ(take(0).size(), 1u);
    EXPECT_EQ(service.call("tunnel_respond", part, people[0].token).status, 200);
    part["seq"] = 1;
    auto unread = service.call("tunnel_respond", part, people[0].token);
    EXPECT_EQ(unread.status, 413);
    EXPECT_EQ(error_of(unread), "The asking computer has not read the answer so far.");
    EXPECT_EQ(service.call("tunnel_more", {{"id", id}, {"after", -1}}, people[0].token).body["chunks"].size(), 1u);
    EXPECT_EQ(service.call("tunnel_more", {{"id", id}, {"after", 0}}, people[0].token).status, 200);
    EXPECT_EQ(service.call("tunnel_respond", part, people[0].token).status, 200);

    RealAccountService roomy;
    auto ann = roomy.sign_up("ann@example.test", kPassword, "Ann", "node-a");
    const std::string biggest(account_service::kServiceBodyLimit - 1024, 'A');
    auto big = roomy.call("tunnel_request", {{"node_id", "node-a"}, {"path", "/api/x"}, {"body", biggest}}, ann.token);
    EXPECT_EQ(big.status, 200) << big.raw.substr(0, 200);
}

TEST(AccountServiceMailbox, ItemsWaitForTheirComputerWithinTheAccountsRoom) {
    account_service::ServiceSettings settings;
    settings.mailbox_max_bytes = account_service::kItemRowBytes + 100;  // one item's row and 100 bytes
    settings.approve_new = false;
    RealAccountService::Options options;
    options.settings = settings;
    RealAccountService service(options);
    auto a = service.sign_up("ann@example.test", kPassword, "Ann", "node-a");
    auto b = service.log_in("ann@example.test", kPassword, "node-b");

    EXPECT_EQ(service.call("mail_put", {{"to", "node-b"}, {"name", "a-1-000.bundle"}, {"data", "AAAA"}}, a.token).status, 200);
    EXPECT_EQ(service.call("mail_put", {{"to", "node-x"}, {"name", "a.bundle"}, {"data", "AAAA"}}, a.token).status, 404);
    EXPECT_EQ(service.call("mail_put", {{"to", "node-b"}, {"name", "../x"}, {"data", "AAAA"}}, a.token).status, 400);
    EXPECT_EQ(service.call("mail_put", {{"to", "node-b"}, {"name", "big"}, {"data", std::string(100, 'A')}}, a.token).status, 413);
    EXPECT_EQ(service.call("mail_list", {{"node_id", "node-b"}}, b.token).body, json({{"items", {"a-1-000.bundle"}}}));
    EXPECT_EQ(service.call("mail_list", {{"node_id", "node-b"}}, a.token).status, 403);
    EXPECT_EQ(service.call("mail_get", {{"node_id", "node-b"}, {"name", "a-1-000.bundle"}}, b.token).body["data"], "AAAA");
    EXPECT_EQ(service.call("mail_get", {{"node_id", "node-b"}, {"name", "nope"}}, b.token).body, json({{"error", "no such item"}}));
    EXPECT_EQ(service.call("mail_del", {{"node_id", "node-b"}, {"name", "a-1-000.bundle"}}, b.token).status, 200);
    EXPECT_EQ(service.call("mail_list", {{"node_id", "node-b"}}, b.token).body["items"], json::array());
}

TEST_F(ServiceFixture, ABackupIsUploadedInPartsCheckedAndDownloaded) {
    const std::string file = std::string(4 * 1024 * 1024, 'x') + "tail";
    const std::string sha = sha256_hex(file);
    const test::HeaderList auth{{"authorization", "Bearer " + ann.token}, {"content-type", "application/octet-stream"}};
    EXPECT_EQ(service.call("backup_info", json::object(), ann.token).body["backup"], nullptr);
    EXPECT_EQ(service.request("GET", "backup.php?op=get", {}, auth).status, 404);
    EXPECT_EQ(service.call("backup_begin", {{"size", file.size()}, {"parts", 1}, {"sha256", sha}}, ann.token).status, 400);
    const std::string id = service.call("backup_begin", {{"size", file.size()}, {"parts", 2}, {"sha256", sha}}, ann.token).body["id"];
    EXPECT_EQ(service.request("POST", "backup.php?op=part&id=" + id + "&i=1", "tai", auth).status, 400);
    EXPECT_EQ(service.request("POST", "backup.php?op=part&id=" + id + "&i=1", "tail", {}).status, 401);
    EXPECT_EQ(service.request("POST", "backup.php?op=part&id=" + id + "&i=1", "tail", auth).status, 200);
    EXPECT_EQ(service.call("backup_end", {{"id", id}, {"note", "v1.0.0 A"}}, ann.token).status, 400);  // part 0 missing
    EXPECT_EQ(service.request("POST", "backup.php?op=part&id=" + id + "&i=0", file.substr(0, 4 * 1024 * 1024), auth).status, 200);
    auto stored = service.call("backup_end", {{"id", id}, {"note", "v1.0.0 A"}}, ann.token);
    ASSERT_EQ(stored.status, 200) << stored.raw;
    EXPECT_EQ(stored.body["size"], file.size());
    auto info = service.call("backup_info", json::object(), ann.token).body;
    EXPECT_EQ(info["backup"]["note"], "v1.0.0 A");
    EXPECT_EQ(info["backup"]["size"], file.size());
    EXPECT_EQ(service.request("GET", "backup.php?op=get", {}, auth).body, file);

    // Bytes that do not match the announced sha256 replace nothing.
    const std::string bad = service.call("backup_begin", {{"size", 4}, {"parts", 1}, {"sha256", std::string(64, '0')}}, ann.token).body["id"];
    service.request("POST", "backup.php?op=part&id=" + bad + "&i=0", "oops", auth);
    EXPECT_EQ(service.call("backup_end", {{"id", bad}, {"note", ""}}, ann.token).status, 400);
    EXPECT_EQ(service.request("GET", "backup.php?op=get", {}, auth).body.size(), file.size());
    // Another account reads no part of it.
    auto eve = service.sign_up("eve@example.test", kPassword, "Eve", "node-e");
    EXPECT_EQ(service.request("GET", "backup.php?op=get", {}, {{"authorization", "Bearer " + eve.token}}).status, 404);
    EXPECT_EQ(service.call("backup_begin", {{"size", 3ull << 30}, {"parts", 768}, {"sha256", sha}}, ann.token).status, 413);
    EXPECT_EQ(service.call("backup_delete", json::object(), ann.token).status, 200);
    EXPECT_EQ(service.call("backup_info", json::object(), ann.token).body["backup"], nullptr);
}

// A joined backup that cannot be put in place replaces nothing: the previous backup stays listed and
// on disk, no piece of the new one is left behind, and the same upload can end once the place is free.
TEST_F(ServiceFixture, ABackupThatCannotBePutInPlaceKeepsThePreviousOne) {
    const test::HeaderList auth{{"authorization", "Bearer " + ann.token}, {"content-type", "application/octet-stream"}};
    auto upload = [&](const std::string& bytes) {
        const std::string id =
            service.call("backup_begin", {{"size", bytes.size()}, {"parts", 1}, {"sha256", sha256_hex(bytes)}}, ann.token).body["id"];
        EXPECT_EQ(service.request("POST", "backup.php?op=part&id=" + id + "&i=0", bytes, auth).status, 200);
        return id;
    };
    const std::string first = upload("first backup");
    ASSERT_EQ(service.call("backup_end", {{"id", first}, {"note", "first"}}, ann.token).status, 200);
    const std::filesystem::path backups = service.folder() / "backups";
    const std::string second = upload("second backup");
    // A folder stands where the joined file goes.
    const std::filesystem::path place = backups / (ann.account + "-" + second + ".cvnb");
    std::filesystem::create_directories(place / "inside");

    EXPECT_EQ(service.call("backup_end", {{"id", second}, {"note", "second"}}, ann.token).status, 500);
    EXPECT_EQ(service.call("backup_info", json::object(), ann.token).body["backup"]["note"], "first");
    EXPECT_EQ(service.request("GET", "backup.php?op=get", {}, auth).body, "first backup");
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(backups)) names.push_back(entry.path().filename().string());
    std::vector<std::string> expected{ann.account + "-" + first + ".cvnb", place.filename().string()};
    std::sort(names.begin(), names.end());
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(names, expected);

    std::filesystem::remove_all(place);
    EXPECT_EQ(service.call("backup_end", {{"id", second}, {"note", "second"}}, ann.token).status, 200);
    EXPECT_EQ(service.request("GET", "backup.php?op=get", {}, auth).body, "second backup");
    EXPECT_FALSE(std::filesystem::exists(backups / (ann.account + "-" + first + ".cvnb")));
}

// A stored backup is sent from its open file a piece at a time, never read whole into memory, so
// that downloads at once hold a piece each; one under way goes on with the bytes it began with when
// a new backup is stored meanwhile.
TEST_F(ServiceFixture, ABackupIsSentFromItsFileInPieces) {
    const test::HeaderList auth{{"authorization", "Bearer " + ann.token}, {"content-type", "application/octet-stream"}};
    auto store = [&](const std::string& bytes) {
        const std::string id =
            service.call("backup_begin", {{"size", bytes.size()}, {"parts", 1}, {"sha256", sha256_hex(bytes)}}, ann.token)
                .body["id"];
        ASSERT_EQ(service.request("POST", "backup.php?op=part&id=" + id + "&i=0", bytes, auth).status, 200);
        ASSERT_EQ(service.call("backup_end", {{"id", id}, {"note", ""}}, ann.token).status, 200);
    };
    std::string file(account_service::kFileAnswerPiece * 5 / 2, '\0');
    for (size_t i = 0; i < file.size(); ++i) file[i] = static_cast<char>((i * 131) >> 5);
    store(file);

    account_service::ServiceRequest get;
    get.method = "GET";
    get.path = "backup.php";
    get.query = "op=get";
    get.authorization = "Bearer " + ann.token;
    account_service::ServiceAnswer answer = test::run_async(service.service().handle(get));
    ASSERT_EQ(answer.status, 200) << answer.body;
    EXPECT_TRUE(answer.body.empty()) << answer.body.size() << " bytes held whole";
    ASSERT_TRUE(answer.stream);
    std::optional<std::string> piece = test::run_async(answer.stream->next_chunk());
    ASSERT_TRUE(piece);
    std::string got = *piece;
    store("a newer backup");
    size_t pieces = 1;
    while ((piece = test::run_async(answer.stream->next_chunk()))) {
        EXPECT_LE(piece->size(), account_service::kFileAnswerPiece);
        got += *piece;
        ++pieces;
    }
    EXPECT_EQ(pieces, 3u);
    EXPECT_TRUE(got == file) << got.size() << " bytes";
    EXPECT_EQ(service.request("GET", "backup.php?op=get", {}, auth).body, "a newer backup");
}

TEST_F(ServiceFixture, PeopleInviteEachOtherAndShareASealedChat) {
    auto bob = service.sign_up("bob@example.test", kPassword, "Bob", "node-b");
    EXPECT_EQ(service.call("people_handle", {{"handle", "@Bob.B"}}, bob.token).body["handle"], "bob.b");
    EXPECT_EQ(service.call("people_handle", {{"handle", "bob.b"}}, ann.token).status, 409);
    EXPECT_EQ(service.call("people_invite", {{"to", "nobody"}, {"email", "bob@example.test"}}, ann.token).status, 404);
    EXPECT_EQ(service.call("people_invite", {{"to", "bob.b"}, {"email", "bob@example.test"}}, ann.token).body["state"],
              "outgoing");
    EXPECT_EQ(service.call("people_invite", {{"to", "carol@example.test"}}, ann.token).body["state"], "emailed");
    json bobs = service.call("people_list", json::object(), bob.token).body;
    EXPECT_EQ(bobs["handle"], "bob.b");
    ASSERT_EQ(bobs["people"].size(), 1u);
    EXPECT_EQ(bobs["people"][0]["state"], "incoming");
    EXPECT_EQ(service.call("people_answer", {{"account", ann.account}, {"accept", true}}, bob.token).body["state"], "accepted");

    const std::string key = base64_encode(std::string(32, 'k'));
    EXPECT_EQ(service.call("people_keys_get", json::object(), bob.token).body["sealed_private"], "");
    EXPECT_EQ(service.call("people_keys_put", {{"public", key}, {"sealed_private", "c2VhbGVk"}}, bob.token).body["exists"], false);
    EXPECT_EQ(service.call("people_keys_get", json::object(), bob.token).body["sealed_private"], "c2VhbGVk");
    // The same pair sealed anew (a new password) replaces the sealed copy; another pair never does.
    EXPECT_EQ(service.call("people_keys_put", {{"public", key}, {"sealed_private", "bmV3"}}, bob.token).body["exists"], true);
    EXPECT_EQ(service.call("people_keys_get", json::object(), bob.token).body["sealed_private"], "bmV3");
    EXPECT_EQ(service.call("people_keys_put", {{"public", base64_encode(std::string(32, 'o'))}, {"sealed_private", "b3RoZXI="}}, bob.token).body["exists"], true);
    EXPECT_EQ(service.call("people_keys_get", json::object(), bob.token).body["sealed_private"], "bmV3");
    EXPECT_EQ(service.call("people_keys_get", json::object(), bob.token).body["public"], key);
    json anns = service.call("people_list", json::object(), ann.token).body["people"];
    EXPECT_EQ(anns[0]["state"], "accepted");
    EXPECT_EQ(anns[0]["public"], key);
    EXPECT_EQ(anns[1]["state"], "emailed");

    const std::string w = base64_encode("wrapped");
    auto eve = service.sign_up("eve@example.test", kPassword, "Eve", "node-e");
    EXPECT_EQ(service.call("shared_create", {{"id", "chat-1"}, {"title_sealed", w}, {"wraps", {{{"account", ann.account}, {"wrapped", w}}, {{"account", eve.account}, {"wrapped", w}}}}}, ann.token).status,
              403);
    EXPECT_EQ(service.call("shared_create", {{"id", "chat-1"}, {"title_sealed", w}, {"wraps", {{{"account", ann.account}, {"wrapped", w}}, {{"account", bob.account}, {"wrapped", w}}}}, {"others_from_seq", 0}}, ann.token).status,
              200);
    EXPECT_EQ(service.call("shared_post", {{"chat", "chat-1"}, {"kind", "human"}, {"key_version", 1}, {"body", w}}, bob.token).body["seq"], 1);
    EXPECT_EQ(service.call("shared_post", {{"chat", "chat-1"}, {"kind", "human"}, {"key_version", 1}, {"body", w}}, eve.token).status, 404);
    json listed = service.call("shared_list", json::object(), bob.token).body;
    EXPECT_EQ(listed["me"], bob.account);
    ASSERT_EQ(listed["chats"].size(), 1u);
    EXPECT_EQ(listed["chats"][0]["owner"], ann.account);
    EXPECT_EQ(listed["chats"][0]["members"].size(), 2u);
    EXPECT_EQ(listed["chats"][0]["wraps"], json({{{"key_version", 1}, {"wrapped", w}}}));
    json since = service.call("shared_since", {{"chat", "chat-1"}, {"after", 0}}, ann.token).body;
    ASSERT_EQ(since["messages"].size(), 1u);
    EXPECT_EQ(since["messages"][0]["sender"], bob.account);

    // Ann takes Bob out with a new key for herself: a post under the old key is asked to rekey.
    EXPECT_EQ(service.call("shared_remove", {{"chat", "chat-1"}, {"account", ann.account}}, bob.token).status, 403);
    EXPECT_EQ(service.call("shared_remove", {{"chat", "chat-1"}, {"account", bob.account}, {"wraps", {{{"account", bob.account}, {"wrapped", w}}}}}, ann.token).status,
              400);
    EXPECT_EQ(service.call("shared_remove", {{"chat", "chat-1"}, {"account", bob.account}, {"wraps", {{{"account", ann.account}, {"wrapped", w}}}}}, ann.token).status,
              200);
    EXPECT_EQ(service.call("shared_post", {{"chat", "chat-1"}, {"kind", "agent"}, {"key_version", 1}, {"body", w}}, ann.token).body["rekey"], true);
    EXPECT_EQ(service.call("shared_post", {{"chat", "chat-1"}, {"kind", "agent"}, {"key_version", 2}, {"body", w}}, ann.token).body["seq"], 2);
    EXPECT_EQ(service.call("shared_since", {{"chat", "chat-1"}, {"after", 0}}, bob.token).status, 404);
    EXPECT_EQ(service.call("shared_list", json::object(), ann.token).body["chats"][0]["former"][0]["account"], bob.account);
    EXPECT_EQ(service.call("shared_add", {{"chat", "chat-1"}, {"wraps", {{{"account", bob.account}, {"wrapped", w}}}}, {"history", false}}, ann.token).status, 200);
    EXPECT_EQ(service.call("shared_since", {{"chat", "chat-1"}, {"after", 0}}, bob.token).body["messages"], json::array());
    EXPECT_EQ(service.call("shared_delete", {{"chat", "chat-1"}, {"seq", 2}}, bob.token).status, 403);
    EXPECT_EQ(service.call("shared_delete", {{"chat", "chat-1"}, {"seq", 2}}, ann.token).status, 200);
    json after = service.call("shared_since", {{"chat", "chat-1"}, {"after", 0}}, ann.token).body;
    EXPECT_EQ(after["deleted"], json({2}));
    EXPECT_EQ(after["messages"][1]["kind"], "deleted");

    // Bob leaves by himself: the chat keeps its key, with no wraps or with those an older node sends
    // along, and gives him neither its messages nor its keys from then on.
    const std::vector<json> leavings = {json::array(), {{{"account", ann.account}, {"wrapped", w}}}};
    for (const json& wraps : leavings) {
        EXPECT_EQ(service.call("shared_remove", {{"chat", "chat-1"}, {"account", bob.account}, {"wraps", wraps}}, bob.token).status, 200)
            << wraps.dump();
        json ann_list = service.call("shared_list", json::object(), ann.token).body;
        EXPECT_EQ(ann_list["chats"][0]["key_version"], 2) << wraps.dump();
        EXPECT_EQ(ann_list["chats"][0]["wraps"].size(), 2u) << wraps.dump();
        EXPECT_EQ(ann_list["chats"][0]["members"].size(), 1u) << wraps.dump();
        EXPECT_TRUE(service.call("shared_post", {{"chat", "chat-1"}, {"kind", "human"}, {"key_version", 2}, {"body", w}}, ann.token)
                        .body["seq"].is_number_integer())
            << wraps.dump();
        EXPECT_EQ(service.call("shared_list", json::object(), bob.token).body["chats"], json::array());
        EXPECT_EQ(service.call("shared_since", {{"chat", "chat-1"}, {"after", 0}}, bob.token).status, 404);
        EXPECT_EQ(service.call("shared_post", {{"chat", "chat-1"}, {"kind", "human"}, {"key_version", 2}, {"body", w}}, bob.token).status, 404);
        EXPECT_EQ(service.call("shared_add", {{"chat", "chat-1"}, {"wraps", {{{"account", bob.account}, {"wrapped", w}}}}}, ann.token).status, 200);
    }
    EXPECT_EQ(service.call("people_remove", {{"account", bob.account}, {"email", ""}}, ann.token).status, 200);
    EXPECT_TRUE(service.call("people_list", json::object(), bob.token).body["people"].empty());
}

// A person who deletes their account takes nothing of a shared chat from those who stay in it.
TEST_F(ServiceFixture, ADeletedOwnerLeavesTheSharedChatToThoseInIt) {
    auto bob = service.sign_up("bob@example.test", kPassword, "Bob", "node-b");
    service.call("people_handle", {{"handle", "bob.b"}}, bob.token);
    EXPECT_EQ(service.call("people_invite", {{"to", "bob.b"}, {"email", "bob@example.test"}}, ann.token).body["state"],
              "outgoing");
    EXPECT_EQ(service.call("people_answer", {{"account", ann.account}, {"accept", true}}, bob.token).body["state"], "accepted");
    const std::string w = base64_encode("wrapped");
    ASSERT_EQ(service.call("shared_create", {{"id", "chat-1"}, {"title_sealed", w}, {"wraps", {{{"account", ann.account}, {"wrapped", w}}, {{"account", bob.account}, {"wrapped", w}}}}, {"others_from_seq", 0}}, ann.token).status,
              200);
    EXPECT_EQ(service.call("shared_post", {{"chat", "chat-1"}, {"kind", "human"}, {"key_version", 1}, {"body", w}}, bob.token).body["seq"], 1);

    ASSERT_EQ(service.call("delete", {{"password", kPassword}}, ann.token).status, 200);
    json listed = service.call("shared_list", json::object(), bob.token).body;
    ASSERT_EQ(listed["chats"].size(), 1u) << listed.dump();
    EXPECT_EQ(listed["chats"][0]["owner"], bob.account);
    EXPECT_EQ(service.call("shared_since", {{"chat", "chat-1"}, {"after", 0}}, bob.token).body["messages"].size(), 1u);
    EXPECT_EQ(service.call("shared_post", {{"chat", "chat-1"}, {"kind", "human"}, {"key_version", 1}, {"body", w}}, bob.token).body["seq"], 2);
}

// A username is public, so an invitation by username needs the person's e-mail as well; a wrong
// e-mail and an unknown username get the same answer, so that neither is learnt from it.
TEST_F(ServiceFixture, AnInvitationByUsernameNeedsThePersonsEmail) {
    auto bob = service.sign_up("bob@example.test", kPassword, "Bob", "node-b");
    ASSERT_EQ(service.call("people_handle", {{"handle", "bob.b"}}, bob.token).status, 200);
    const std::string nobody = "Nobody has that username with that email.";
    struct Case {
        const char* to;
        const char* email;
        int status;
        std::string answer;  // the state invited into, or the refusal's text
    };
    const Case cases[] = {
        {"bob.b", "", 400, "Type their email too. Usernames are public; their email shows you know them."},
        {"bob.b", "  ", 400, "Type their email too. Usernames are public; their email shows you know them."},
        {"bob.b", "ann@example.test", 404, nobody},
        {"bob.b", "bob@example.org", 404, nobody},
        {"nobody", "bob@example.test", 404, nobody},
        {"nobody", "nobody@example.test", 404, nobody},
        {"@Bob.B", " Bob@Example.test ", 200, "outgoing"},
    };
    for (const Case& c : cases) {
        auto answer = service.call("people_invite", {{"to", c.to}, {"email", c.email}}, ann.token);
        EXPECT_EQ(answer.status, c.status) << c.to << " / " << c.email << ": " << answer.raw;
        EXPECT_EQ(c.status == 200 ? answer.body.value("state", "") : error_of(answer), c.answer) << c.to << " / " << c.email;
    }
    EXPECT_EQ(service.call("people_list", json::object(), bob.token).body["people"][0]["state"], "incoming");
}

// Whether a username fits the rule people_handle holds a chosen one to: setting it back is taken.
bool fits_username_rule(RealAccountService& service, const RealAccountService::SignedIn& who, const std::string& handle) {
    return service.call("people_handle", {{"handle", handle}}, who.token).status == 200;
}

std::string username_of(RealAccountService& service, const RealAccountService::SignedIn& who) {
    const json handle = service.call("people_list", json::object(), who.token).body["handle"];
    return handle.is_string() ? handle.get<std::string>() : "";
}

// Every account has a username from its making, from the first word of its name, and no two share one.
TEST(AccountServicePeople, EveryNewAccountHasAUsernameOfItsOwn) {
    RealAccountService service;
    struct Case {
        const char* name;
        const char* email;
        const char* stem;  // the username before "-" and its digits
    };
    const Case cases[] = {
        {"Ann Lee", "ann@example.test", "ann"},
        {"Ann Lee", "ann.lee@example.test", "ann"},
        {"  J\xc3\xb6rg-2 M\xc3\xbcller", "joerg@example.test", "jrg2"},
        {"\xe6\x9d\x8e \xe5\xb0\x8f\xe9\xbe\x99", "li@example.test", "person"},
        {"Bartholomewmaximilian-Featherstonehaugh", "bart@example.test", "bartholomewmaximilia"},
    };
    std::vector<std::string> seen;
    for (const Case& c : cases) {
        auto who = service.sign_up(c.email, kPassword, c.name, "node-" + std::to_string(seen.size()));
        const std::string handle = username_of(service, who);
        const std::string stem = handle.substr(0, handle.rfind('-'));
        const std::string digits = handle.substr(std::min(handle.size(), stem.size() + 1));
        EXPECT_EQ(stem, c.stem) << c.name << ": " << handle;
        EXPECT_EQ(digits.size(), 4u) << c.name << ": " << handle;
        EXPECT_TRUE(std::all_of(digits.begin(), digits.end(), [](char d) { return d >= '0' && d <= '9'; })) << handle;
        EXPECT_TRUE(fits_username_rule(service, who, handle)) << handle;
        EXPECT_EQ(std::count(seen.begin(), seen.end(), handle), 0) << handle;
        seen.push_back(handle);
    }
}

// An account from a database made before every account had a username gets one at the next opening.
TEST(AccountServicePeople, AnAccountWithoutAUsernameGetsOneAtTheNextOpening) {
    test::TempDir folder;
    RealAccountService::Options options;
    options.folder = folder.path();
    RealAccountService::SignedIn ann;
    {
        RealAccountService service(options);
        ann = service.sign_up("ann@example.test", kPassword, "Ann", "node-a");
    }
    {
        sql::Database old = sql::Database::open(folder.path() / "service.db");
        old.exec("UPDATE accounts SET handle = NULL");
    }
    RealAccountService service(options);
    const std::string handle = username_of(service, ann);
    EXPECT_TRUE(handle.starts_with("ann-")) << handle;
    EXPECT_TRUE(fits_username_rule(service, ann, handle)) << handle;
}

TEST(AccountServiceSmallRecords, InvitesWaitingListsNotesAndHookBoxes) {
    account_service::ServiceSettings settings;
    settings.signup = "invite";
    settings.invites_per_account = 1;
    settings.public_url = "https://accounts.example.test/account";
    RealAccountService::Options options;
    options.settings = settings;
    RealAccountService service(options);
    // The first account needs no invitation; later ones do.
    auto ann = service.sign_up("ann@example.test", kPassword, "Ann", "node-a");
    EXPECT_EQ(service.call("me", json::object(), ann.token).body["invites"]["allowed"], true);
    EXPECT_EQ(service.call("signup_code", {{"email", "bob@example.test"}, {"invite", "CVN-NOPE"}}).status, 403);
    json made = service.call("invite_create", {{"note", "for Bob"}}, ann.token).body;
    const std::string code = made["codes"][0]["code"];
    EXPECT_EQ(service.call("invite_create", {{"note", ""}}, ann.token).status, 403);
    json list = service.call("invite_list", json::object(), ann.token).body;
    EXPECT_EQ(list["invites"]["remaining"], 0);
    EXPECT_EQ(list["codes"][0]["note"], "for Bob");
    // One invitation makes one account, however many sign-ups use it at the same moment.
    std::vector<json> signups;
    for (const char* who : {"bob", "carl", "dan", "eve"}) {
        const std::string email = std::string(who) + "@example.test";
        EXPECT_EQ(service.call("signup_code", {{"email", email}, {"invite", code}}).status, 200);
        signups.push_back({{"name", who}, {"email", email}, {"password", kPassword}, {"terms", "t"}, {"invite", code},
                           {"email_code", service.code_for(email)}, {"node_id", std::string("node-") + who}});
    }
    std::vector<std::future<int>> answers;
    for (const json& signup : signups)
        answers.push_back(std::async(std::launch::async, [&service, signup] { return service.call("signup", signup).status; }));
    std::vector<int> statuses;
    for (auto& answer : answers) statuses.push_back(answer.get());
    EXPECT_EQ(std::count(statuses.begin(), statuses.end(), 200), 1) << json(statuses).dump();
    EXPECT_EQ(std::count(statuses.begin(), statuses.end(), 403), 3) << json(statuses).dump();
    EXPECT_EQ(service.call("invite_list", json::object(), ann.token).body["codes"][0]["used"], true);

    EXPECT_EQ(service.call("notify_join", {{"feature", "vr_office"}, {"leave", false}}, ann.token).body["features"], json({"vr_office"}));
    EXPECT_EQ(service.call("notify_status", json::object(), ann.token).body["features"], json({"vr_office"}));
    EXPECT_EQ(service.call("notify_join", {{"feature", "vr_office"}, {"leave", true}}, ann.token).body["features"], json::array());
    EXPECT_EQ(service.call("content", json::object()).body, json({{"items", json::object()}, {"version", 0}}));
    EXPECT_EQ(service.call("export", json::object(), ann.token).body["account"]["email"], "ann@example.test");

    // Notes are kept for the host to read.
    EXPECT_EQ(service.call("report", {{"platform", "linux x86_64"}, {"text", "it broke"}, {"version", "1.0.0"}}, ann.token).status, 200);
    EXPECT_EQ(service.call("feedback", {{"rating", 1}, {"session", "s"}}, ann.token).status, 200);
    EXPECT_EQ(service.call("support", {{"text", "help"}, {"device", "A"}}, ann.token).status, 200);
    EXPECT_EQ(service.call("support", {{"text", " "}}, ann.token).status, 400);
    EXPECT_EQ(service.call("report", {{"text", "x"}}).status, 401);

    // The account's hook box takes what a carrier posts to its address, once.
    EXPECT_EQ(service.call("hook_url", {{"node_id", "node-b"}}, ann.token).status, 403);
    const std::string url = service.call("hook_url", {{"node_id", "node-a"}}, ann.token).body["url"];
    ASSERT_EQ(url.rfind("https://accounts.example.test/account/hook.php?box=", 0), 0u) << url;
    const std::string target = url.substr(url.find("hook.php"));
    EXPECT_EQ(service.request("POST", target, R"({"data":{"event_type":"call.initiated"}})", {{"content-type", "application/json"}}).status, 200);
    EXPECT_EQ(service.request("POST", "hook.php?box=box-guessed", "x").status, 404);
    json drained = service.call("hook_drain", {{"node_id", "node-a"}}, ann.token).body;
    EXPECT_EQ(drained, json({{"events", {{{"body", R"({"data":{"event_type":"call.initiated"}})"}}}}}));
    EXPECT_EQ(service.call("hook_drain", {{"node_id", "node-a"}}, ann.token).body["events"], json::array());
    EXPECT_EQ(service.request("GET", "v1/models").body, R"({"object":"list","data":[]})");
}

TEST(AccountServiceRelay, TeamsKeepAddressBookMailboxAndSignedHookBoxes) {
    RealAccountService service;
    const std::string team(64, 'a');
    const test::HeaderList headers{{"x-cvn-team", team}};
    EXPECT_EQ(service.request("POST", "book.php?op=set&node=n1", "sealed", {}).status, 400);
    EXPECT_EQ(service.request("POST", "book.php?op=set&node=n1", "sealed", headers).status, 200);
    EXPECT_EQ(service.request("GET", "book.php?op=get&node=n1", {}, headers).body, "sealed");
    EXPECT_EQ(service.request("GET", "book.php?op=get&node=n1", {}, {{"x-cvn-team", std::string(64, 'b')}}).status, 404);
    EXPECT_EQ(service.request("POST", "relay.php?op=put&to=n2&from=n1", std::string("\0bundle", 7), headers).status, 200);
    json names = json::parse(service.request("GET", "relay.php?op=list&for=n2", {}, headers).body);
    ASSERT_EQ(names.size(), 1u);
    const std::string name = names[0];
    EXPECT_EQ(service.request("GET", "relay.php?op=get&for=n2&name=" + name, {}, headers).body, std::string("\0bundle", 7));
    EXPECT_EQ(service.request("GET", "relay.php?op=del&for=n2&name=" + name, {}, headers).status, 200);
    EXPECT_EQ(service.request("GET", "relay.php?op=list&for=n2", {}, headers).body, "[]");

    // A box exists once its team drains it; a push needs the box's signature under the team's id.
    EXPECT_EQ(service.request("GET", "hook.php?op=drain&box=auto-1", {}, headers).body, "[]");
    EXPECT_EQ(service.request("POST", "hook.php?box=auto-1&key=" + std::string(64, '0'), "call").status, 404);
    EXPECT_EQ(service.request("POST", "hook.php?box=auto-1&key=" + hmac_sha256_hex(team, "auto-1"), "call").status, 200);
    EXPECT_EQ(service.request("GET", "hook.php?op=drain&box=auto-1", {}, headers).body, R"([{"body":"call"}])");
    EXPECT_EQ(service.request("GET", "hook.php?op=drain&box=auto-1", {}, headers).body, "[]");
}

// Anyone may make hook boxes (a team's id is all a drain needs), so they cost a push nothing, live
// while their team drains them, and the relay holds a bounded number; boxes of a database made before
// keep working.
TEST(AccountServiceRelay, HookBoxesAreFoundByTheirKeyLiveWhileDrainedAndAreBounded) {
    test::TempDir folder;
    const std::string team(64, 'a');
    {
        sql::Database old = sql::Database::open(folder.path() / "service.db");
        old.exec("CREATE TABLE relay_boxes(team TEXT NOT NULL, box TEXT NOT NULL, PRIMARY KEY(team, box))");
        old.prepare("INSERT INTO relay_boxes(team, box) VALUES(?, 'old-box')").bind_all(team).run();
    }
    std::atomic<int64_t> now{1'800'000'000};
    RealAccountService::Options options;
    options.folder = folder.path();
    options.clock = [&] { return now.load(); };
    RealAccountService service(options);
    const test::HeaderList headers{{"x-cvn-team", team}};
    auto push = [&](const std::string& box, const std::string& key) {
        return service.request("POST", "hook.php?box=" + box + "&key=" + key, "call").status;
    };
    EXPECT_EQ(push("old-box", hmac_sha256_hex(team, "old-box")), 200);
    EXPECT_EQ(push("old-box", hmac_sha256_hex(std::string(64, 'b'), "old-box")), 404);

    // Many boxes of the same name under other teams: each push still finds its own box only.
    {
        sql::Database db = sql::Database::open(folder.path() / "service.db");
        sql::Transaction tx(db);
        for (int i = 0; i < 100000; ++i)
            db.prepare("INSERT INTO relay_boxes(team, box, key, drained) VALUES(?, 'auto-1', ?, ?)")
                .bind_all(std::to_string(i), std::to_string(i), now.load())
                .run();
        tx.commit();
    }
    EXPECT_EQ(service.request("GET", "hook.php?op=drain&box=old-box", {}, headers).status, 200);
    EXPECT_EQ(service.request("GET", "hook.php?op=drain&box=auto-1", {}, headers).status, 507);
    EXPECT_EQ(push("auto-1", hmac_sha256_hex(team, "auto-1")), 404);

    // A month later the boxes nobody drained are gone, and there is room again.
    now += 31 * 24 * 60 * 60;
    EXPECT_EQ(push("old-box", hmac_sha256_hex(team, "old-box")), 404);
    EXPECT_EQ(service.request("GET", "hook.php?op=drain&box=auto-1", {}, headers).status, 200);
    EXPECT_EQ(push("auto-1", hmac_sha256_hex(team, "auto-1")), 200);
    EXPECT_EQ(service.request("GET", "hook.php?op=drain&box=auto-1", {}, headers).body, R"([{"body":"call"}])");
}

// A team's share and the relay's whole room are counted from the size kept beside each item (and its
// row), never by reading the items: rows whose kept size is large fill the room however little data
// they hold.
TEST(AccountServiceRelay, TheRoomIsCountedFromTheSizeKeptWithEachItem) {
    const int64_t row = account_service::kItemRowBytes;
    account_service::ServiceSettings settings;
    settings.mailbox_max_bytes = 100 + 2 * row;  // a team's share; the relay holds four of them
    RealAccountService::Options options;
    options.settings = settings;
    RealAccountService service(options);
    const std::string team(64, 'a');
    auto put = [&](const std::string& as_team) {
        return service.request("POST", "relay.php?op=put&to=n2&from=n1", "x", {{"x-cvn-team", as_team}});
    };
    EXPECT_EQ(put(team).status, 200);
    sql::Database db = sql::Database::open(service.folder() / "service.db");
    const int64_t now =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
    auto add = [&](const char* insert, const std::string& of_team, int64_t size) {
        db.prepare(insert).bind_all(of_team, now, size).run();
    };
    add("INSERT INTO relay_items(team, to_node, name, data, created, size) VALUES(?, 'n2', 'big', 'x', ?, ?)", team, 99);
    auto full = put(team);
    EXPECT_EQ(full.status, 413);
    EXPECT_EQ(full.body, R"({"error":"The team's relay mailbox is full: its computers have not collected it for a while."})");

    // Other teams' book entries and hook calls fill the relay's whole room for a new team.
    add("INSERT INTO relay_book(team, node, data, updated, size) VALUES(?, 'n1', 'x', ?, ?)", std::string(64, 'b'), 100);
    add("INSERT INTO relay_hook_items(team, box, body, created, size) VALUES(?, 'b', 'x', ?, ?)", std::string(64, 'c'), 100);
    EXPECT_EQ(put(std::string(64, 'd')).status, 200);
    add("INSERT INTO relay_items(team, to_node, name, data, created, size) VALUES(?, 'n2', 'big', 'x', ?, ?)",
        std::string(64, 'e'), 99 + row);
    EXPECT_EQ(put(std::string(64, 'd')).status, 507);
}

// Every store a caller fills (an account's mailbox and hook box, a relay team's mailbox, address book
// and hook box, and the relay as a whole) is bounded however little each item holds: items with no
// data at all still take a row each on disk, so that they run into the room as any other.
TEST(AccountServiceRoom, ItemsThatHoldNothingStillRunIntoTheirRoom) {
    account_service::ServiceSettings settings;
    settings.mailbox_max_bytes = 4096;
    settings.hook_box_max_bytes = 4096;
    RealAccountService::Options options;
    options.settings = settings;
    RealAccountService service(options);
    auto ann = service.sign_up("ann@example.test", kPassword, "Ann", "node-a");
    const std::string account_box = service.call("hook_url", {{"node_id", "node-a"}}, ann.token).body["url"];
    // A team of its own for each store of a team's, so that one's items leave the others' share alone.
    auto team = [](char letter) { return std::string(64, letter); };
    auto of_team = [&](char letter) { return test::HeaderList{{"x-cvn-team", team(letter)}}; };
    ASSERT_EQ(service.request("GET", "hook.php?op=drain&box=b1", {}, of_team('c')).status, 200);
    const std::string team_full = "The team's relay mailbox is full: its computers have not collected it for a while.";
    const std::string box_full = "That hook box is full; its computer has not collected it for a while.";

    struct Case {
        const char* what;
        std::function<test::HttpReply(int)> store;  // the i-th item, empty
        int status;
        std::string refusal;
    };
    auto raw = [](RealAccountService::Answer a) { return test::HttpReply{a.status, {}, a.raw}; };
    const Case cases[] = {
        {"an account's mailbox",
         [&](int i) {
             return raw(service.call("mail_put", {{"to", "node-a"}, {"name", "m-" + std::to_string(i)}, {"data", ""}},
                                     ann.token));
         },
         413, "The account's mailbox is full: your other computers have not collected it for a while."},
        {"an account's hook box",
         [&](int) { return service.request("POST", account_box.substr(account_box.find("hook.php")), ""); }, 413, box_full},
        {"a team's relay mailbox",
         [&](int) { return service.request("POST", "relay.php?op=put&to=n2&from=n1", "", of_team('a')); }, 413, team_full},
        {"a team's address book",
         [&](int i) { return service.request("POST", "book.php?op=set&node=n" + std::to_string(i), "", of_team('b')); }, 413,
         team_full},
        {"a team's hook box",
         [&](int) { return service.request("POST", "hook.php?box=b1&key=" + hmac_sha256_hex(team('c'), "b1"), ""); }, 413,
         box_full},
        // The teams above have filled most of the relay's room by now.
        {"the relay across teams",
         [&](int i) {
             return service.request("POST", "relay.php?op=put&to=n2&from=n1", "",
                                    {{"x-cvn-team", hex_encode(std::string(28, 'x') + std::to_string(1000 + i))}});
         },
         507, "The relay is full right now. Try again later."},
    };
    for (const Case& c : cases) {
        test::HttpReply last;
        int stored = 0;
        for (; stored < 300; ++stored) {
            last = c.store(stored);
            if (last.status != 200) break;
        }
        EXPECT_GT(stored, 0) << c.what << ": " << last.body;
        EXPECT_LT(stored, 300) << c.what;
        EXPECT_EQ(last.status, c.status) << c.what << ": " << last.body;
        EXPECT_EQ(json::parse(last.body, nullptr, false).value("error", last.body), c.refusal) << c.what;
    }
}

// A database made before sizes were kept gets them from its items once, in bytes, and counts them.
TEST(AccountServiceRelay, ADatabaseMadeBeforeSizesWereKeptCountsItsItems) {
    test::TempDir folder;
    const std::string team(64, 'a');
    const std::string thirty_bytes = "\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9"
                                     "\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9";  // fifteen letters
    {
        sql::Database old = sql::Database::open(folder.path() / "service.db");
        old.exec(R"SQL(
CREATE TABLE relay_book(
  team TEXT NOT NULL, node TEXT NOT NULL, data BLOB NOT NULL, updated INTEGER NOT NULL, PRIMARY KEY(team, node));
CREATE TABLE relay_items(
  team TEXT NOT NULL, to_node TEXT NOT NULL, name TEXT NOT NULL, data BLOB NOT NULL, created INTEGER NOT NULL,
  PRIMARY KEY(team, to_node, name));
CREATE TABLE relay_hook_items(
  id INTEGER PRIMARY KEY AUTOINCREMENT, team TEXT NOT NULL, box TEXT NOT NULL, body TEXT NOT NULL, created INTEGER NOT NULL);
)SQL");
        const int64_t now =
            std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
        old.prepare("INSERT INTO relay_book VALUES(?, 'n1', ?, ?)").bind_all(team, thirty_bytes, now).run();
        old.prepare("INSERT INTO relay_items VALUES(?, 'n2', 'old.bundle', ?, ?)").bind_all(team, thirty_bytes, now).run();
        old.prepare("INSERT INTO relay_hook_items(team, box, body, created) VALUES(?, 'b', ?, ?)")
            .bind_all(team, thirty_bytes, now)
            .run();
    }
    account_service::ServiceSettings settings;
    settings.mailbox_max_bytes = 100 + 4 * account_service::kItemRowBytes;  // the three old items and one more
    RealAccountService::Options options;
    options.settings = settings;
    options.folder = folder.path();
    RealAccountService service(options);
    const test::HeaderList headers{{"x-cvn-team", team}};
    EXPECT_EQ(service.request("POST", "relay.php?op=put&to=n2&from=n1", std::string(10, 'x'), headers).status, 200);
    EXPECT_EQ(service.request("POST", "relay.php?op=put&to=n2&from=n1", "x", headers).status, 413);
    EXPECT_EQ(service.request("GET", "relay.php?op=get&for=n2&name=old.bundle", {}, headers).body, thirty_bytes);

    sql::Database db = sql::Database::open(folder.path() / "service.db");
    auto q = db.prepare("SELECT (SELECT size FROM relay_book) || ' ' || (SELECT size FROM relay_items WHERE name = "
                        "'old.bundle') || ' ' || (SELECT size FROM relay_hook_items)");
    ASSERT_TRUE(q.step());
    EXPECT_EQ(q.text(0), "30 30 30");
}

// Rows an earlier copy of the service wrote into the same database (it leaves the key's hash and the
// sizes at their defaults) are filled at the next opening: its hook box is found by its key, whether or
// not a drain here has refreshed it since, and its items count against the room.
TEST(AccountServiceRelay, RowsAnEarlierCopyWroteAreFilledAtTheNextOpening) {
    test::TempDir folder;
    const std::string team(64, 'a');
    const test::HeaderList headers{{"x-cvn-team", team}};
    constexpr int64_t now = 1'800'000'000;
    account_service::ServiceSettings settings;
    settings.mailbox_max_bytes = 100 + 5 * account_service::kItemRowBytes;  // 100 bytes in five items
    RealAccountService::Options options;
    options.settings = settings;
    options.folder = folder.path();
    options.clock = [] { return now; };
    {
        RealAccountService service(options);
        EXPECT_EQ(service.call("status", json::object()).status, 200);  // makes the database with every column
    }
    {
        sql::Database old = sql::Database::open(folder.path() / "service.db");
        old.prepare("INSERT INTO relay_boxes(team, box) VALUES(?, 'old-box')").bind_all(team).run();
        // A box the earlier copy made and a drain here has refreshed since.
        old.prepare("INSERT INTO relay_boxes(team, box, drained) VALUES(?, 'drained-box', ?)").bind_all(team, now).run();
        old.prepare("INSERT INTO relay_items(team, to_node, name, data, created) VALUES(?, 'n2', 'old.bundle', ?, ?)")
            .bind_all(team, std::string(60, 'x'), now)
            .run();
        old.prepare("INSERT INTO relay_hook_items(team, box, body, created) VALUES(?, 'old-box', ?, ?)")
            .bind_all(team, std::string(30, 'x'), now)
            .run();
    }
    RealAccountService service(options);
    for (const std::string box : {"old-box", "drained-box"})
        EXPECT_EQ(service.request("POST", "hook.php?box=" + box + "&key=" + hmac_sha256_hex(team, box), "call").status, 200)
            << box;
    // 60 + 30 + 8 bytes in four items held of the team's 100 bytes in five: ten more do not fit.
    EXPECT_EQ(service.request("POST", "relay.php?op=put&to=n2&from=n1", std::string(10, 'x'), headers).status, 413);
    EXPECT_EQ(service.request("POST", "relay.php?op=put&to=n2&from=n1", "x", headers).status, 200);
}

TEST(AccountServiceSettings, ServiceTomlIsReadWithItsDefaultsAndRefusedWhenWrong) {
    test::TempDir dir;
    EXPECT_EQ(account_service::load_service_settings(dir.path()), account_service::ServiceSettings{});
    write_file(dir.path() / "service.toml",
               "signup = \"invite\"\nhold_seconds = 5\ntunnel_max_bytes = 1048576\n[smtp]\nhost = \"mail.example.test\"\n"
               "password = \"secret:smtp\"\n");
    const account_service::ServiceSettings read = account_service::load_service_settings(dir.path());
    EXPECT_EQ(read.signup, "invite");
    EXPECT_EQ(read.hold_seconds, 5u);
    EXPECT_EQ(read.tunnel_max_bytes, 1048576u);
    EXPECT_EQ(read.smtp.host, "mail.example.test");
    EXPECT_EQ(read.smtp.port, 465);
    EXPECT_EQ(read.smtp.password, "secret:smtp");
    for (const char* wrong : {"signup = \"Open\"\n", "hold_seconds = \"x\"\n", "[smtp\n"}) {
        write_file(dir.path() / "service.toml", wrong);
        try {
            account_service::load_service_settings(dir.path());
            ADD_FAILURE() << wrong;
        } catch (const Error& e) {
            EXPECT_NE(std::string(e.what()).find("service.toml"), std::string::npos) << e.what();
        }
    }
}

// With a mail server set, the codes go by e-mail (the password a name of the folder's secrets).
TEST(AccountServiceMail, CodesGoThroughTheMailServerTheHostSets) {
    test::TempDir dir;
    const test::TestCertificates certs = test::make_test_certificates(dir.path() / "certs");
    ScopedEnv ca("MG_CA_FILE", certs.ca_file.string());
    test::SmtpReceiver::Options smtp_options;
    smtp_options.users = {{"accounts@example.test", "mail-secret"}};
    test::SmtpReceiver smtp(dir.path() / "smtp", certs, smtp_options);
    ASSERT_TRUE(smtp.ready()) << smtp.why();
    const std::filesystem::path folder = dir.path() / "service";
    create_dirs(folder);
    write_file(folder / "secrets.toml", "smtp = \"mail-secret\"\n", 0600);
    account_service::ServiceSettings settings;
    settings.smtp = {"127.0.0.1", smtp.port(), "accounts@example.test", "secret:smtp", ""};
    RealAccountService::Options options;
    options.settings = settings;
    options.folder = folder;
    RealAccountService service(options);

    auto sent = service.call("signup_code", {{"email", "ann@example.test"}});
    ASSERT_EQ(sent.status, 200) << sent.raw;
    EXPECT_EQ(sent.body["sent"], true);
    EXPECT_EQ(sent.body["shown_on_host"], false);
    EXPECT_TRUE(service.service().codes_for_host().empty());
    ASSERT_EQ(smtp.messages().size(), 1u);
    const json message = smtp.messages()[0];
    EXPECT_EQ(message["rcpt_tos"], json::array({"ann@example.test"}));
    const std::string data = message["data"];
    const size_t at = data.find("code for Corvane is ");
    ASSERT_NE(at, std::string::npos) << data;
    const std::string code = data.substr(at + 20, 6);
    auto made = service.call("signup", {{"name", "Ann"}, {"email", "ann@example.test"}, {"password", kPassword},
                                        {"terms", "t"}, {"email_code", code}, {"node_id", "node-a"}});
    EXPECT_EQ(made.status, 200) << made.raw;
}

// The attack shapes the node's own guard is tried with, on the service's routes.
TEST_F(ServiceFixture, MalformedAndForgedRequestsAreRefusedPlainly) {
    struct Case {
        const char* what;
        std::string method, target, body;
        test::HeaderList headers;
        int status;
    };
    const test::HeaderList json_type{{"content-type", "application/json"}};
    const std::vector<Case> cases{
        {"an oversize body", "POST", "api.php?op=me", std::string(70 * 1024, ' '), json_type, 413},
        {"bad JSON", "POST", "api.php?op=login", "{\"email\":", json_type, 400},
        {"a JSON value that is no object", "POST", "api.php?op=login", "[1,2]", json_type, 400},
        {"a member given twice", "POST", "api.php?op=login", R"({"email":"a@b.c","email":"d@e.f","password":"x"})", json_type, 400},
        {"a member of the wrong type", "POST", "api.php?op=login", R"({"email":5,"password":"x"})", json_type, 400},
        {"another content type", "POST", "api.php?op=status", "{}", {{"content-type", "text/plain"}}, 415},
        {"no operation", "POST", "api.php", "{}", json_type, 400},
        {"an unknown operation", "POST", "api.php?op=drop_tables", "{}", json_type, 400},
        {"an operation by GET", "GET", "api.php?op=status", "", {}, 405},
        {"a wrong token", "POST", "api.php?op=me", "{}", {{"content-type", "application/json"}, {"authorization", "Bearer cvt_forged"}}, 401},
        {"another scheme", "POST", "api.php?op=me", "{}", {{"content-type", "application/json"}, {"authorization", "Basic eDp5"}}, 400},
        {"no token", "POST", "api.php?op=nodes", "{}", json_type, 401},
        {"an unknown path", "GET", "admin.php", "", {}, 404},
        {"a path out of the service", "GET", "../api/agents", "", {}, 404},
        {"an oversize backup part", "POST", "backup.php?op=part&id=x&i=0", std::string(4 * 1024 * 1024 + 1, 'x'), {}, 413},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        test::HttpReply reply = service.request(c.method, c.target, c.body, c.headers);
        EXPECT_EQ(reply.status, c.status) << reply.body;
        json body = json::parse(reply.body, nullptr, false);
        ASSERT_TRUE(body.is_object()) << reply.body;
        EXPECT_TRUE(body["error"].is_string());
    }
    // Past the largest body of any operation the server core refuses before the service reads it.
    EXPECT_EQ(service.request("POST", "api.php?op=support", std::string(13 * 1024 * 1024, ' '), json_type).status, 413);
    // A token signed out is not taken again (a replay of an old one).
    auto again = service.log_in("ann@example.test", kPassword, "node-a");
    service.call("logout", json::object(), again.token);
    EXPECT_EQ(service.call("me", json::object(), again.token).status, 401);
    EXPECT_EQ(service.call("me", json::object(), ann.token).status, 200);
}

// Anyone may call the service alone, so the bodies it takes count within the one budget of callers
// not yet proven: one that would pass it is refused before it is read, and other calls go on.
TEST_F(ServiceFixture, BodiesPastTheBudgetOfUnprovenCallersAreRefusedUnread) {
    const test::HeaderList big{{"content-type", "application/json"}, {"content-length", "12000000"}};
    test::HeaderList asking = big;
    asking.emplace_back("expect", "100-continue");
    test::HttpTestClient holding(service.port());
    holding.send_request("POST", "/account/api.php?op=support", asking);
    EXPECT_EQ(holding.read_head(true).status, 100);  // counted, and waiting for its body

    test::HttpTestClient second(service.port());
    second.send_request("POST", "/account/api.php?op=support", big);
    ASSERT_TRUE(second.wait_readable());
    test::HttpReply refused = second.read_head();
    second.read_body(refused);
    EXPECT_EQ(refused.status, 503);
    EXPECT_EQ(refused.body, R"({"error":"the node is busy receiving other request bodies; try again shortly"})");
    EXPECT_EQ(service.call("me", json::object(), ann.token).status, 200);
}

}  // namespace
}  // namespace corvane
