// Signing in, up and out through the running node against the fake account service.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "core/account/keys/account_keys.hpp"
#include "core/account/sign_in/sign_in.hpp"
#include "core/config/config_file.hpp"
#include "core/config/paths.hpp"
#include "core/config/secrets.hpp"
#include "core/team/agents.hpp"
#include "server/node_fixture.hpp"
#include "support/eventually.hpp"
#include "support/fake_account_service.hpp"
#include "support/run_async.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

namespace corvane::test {
namespace {

using nlohmann::json;

constexpr const char* kSignInPassword = "correct horse";

json sign_in_accepted(const std::string& token, const std::string& id = "acc-1") {
    return json{{"token", token},
                {"account", {{"id", id}, {"name", " Ada "}, {"email", "ada@example.org"}, {"share_chats", true}}}};
}

class SignIn : public NodeFixture {
protected:
    void SetUp() override {
        NodeFixture::SetUp();
        account.starter_models({"small"});
        edit_config([this](AppConfig& c) {
            c.providers.clear();
            c.default_model.reset();
            c.account.service_url = account.service_url();
        });
        start();
    }

    json post(const std::string& path, const json& body, int expected = 200) {
        HttpReply reply = call("POST", path, body.dump());
        EXPECT_EQ(reply.status, expected) << path << ": " << reply.body;
        return json::parse(reply.body, nullptr, false);
    }
    json status() {
        HttpReply reply = call("GET", "/api/account");
        EXPECT_EQ(reply.status, 200);
        return json::parse(reply.body);
    }
    Secrets secrets() { return load_secrets(current().app_paths); }
    AppConfig config() { return load_app_config(current().app_paths); }
    EngineState& current() { return *current_engine_state(node->context()->handle); }

    static bool holds_any_account_secret(const Secrets& s) {
        for (const char* name : {"account_token", "wrap_key", "backup_key", "api_key_account", "people_private_key"})
            if (s.count(name)) return true;
        return false;
    }

    FakeAccountService account;
    // A folder made by a sign-in takes its service address from here.
    ScopedEnv service_env{"MG_ACCOUNT_URL", account.service_url()};
};

TEST_F(SignIn, SignUpFinishesTheAccountHere) {
    // Without accepted terms nothing is sent.
    json refused = post("/api/account/signup", json{{"name", "Ada"}, {"email", "a@x"}, {"password", kSignInPassword}}, 400);
    EXPECT_EQ(refused["error"], "Please read and accept the Terms to create an account.");
    EXPECT_TRUE(account.calls("signup").empty());

    account.answer("signup", 200, sign_in_accepted("tok-1").dump());
    account.answer("backup_info", 200, R"({"backup":{"updated":"2026-05-01T00:00:00+00:00","size":12}})");
    json done = post("/api/account/signup",
                     json{{"name", "Ada"}, {"email", "ada@example.org"}, {"password", kSignInPassword}, {"terms", "v1"}});
    EXPECT_EQ(done["ok"], true);
    EXPECT_EQ(done["name"], " Ada ");
    EXPECT_EQ(done["agent"], "assistant");
    EXPECT_EQ(done["starter_model"], "starter/small");
    EXPECT_EQ(done["backup"], json({{"updated", "2026-05-01T00:00:00+00:00"}, {"size", 12}}));
    EXPECT_FALSE(done.contains("pending"));

    const json sent = account.last_body("signup");
    EXPECT_EQ(sent["share_chats"], true);
    EXPECT_EQ(sent["device"], config().node.name);
    EXPECT_EQ(sent["node_id"], config().node.id);
    EXPECT_EQ(sent["platform"], "linux");
    EXPECT_EQ(sent["password"], kSignInPassword);
    EXPECT_TRUE(account.calls("signup").front().header("authorization") == std::nullopt);

    // The keys come from the password and the account id; the access key is sealed under the wrap key.
    const Secrets s = secrets();
    ASSERT_TRUE(s.count("account_token") && s.count("wrap_key") && s.count("backup_key") && s.count("api_key_account"));
    EXPECT_EQ(s.at("account_token"), "tok-1");
    const AccountKey wrap = derive_account_key(kSignInPassword, "acc-1", kWrapPurpose);
    EXPECT_EQ(s.at("wrap_key"), account_key_hex(wrap));
    EXPECT_EQ(s.at("backup_key"), account_key_hex(derive_account_key(kSignInPassword, "acc-1", kBackupPurpose)));
    const AppConfig c = config();
    ASSERT_TRUE(c.account.wrapped_key);
    EXPECT_EQ(open_sealed(wrap, *c.account.wrapped_key), s.at("api_key_account"));
    EXPECT_EQ(c.account.name, " Ada ");
    EXPECT_EQ(c.account.account_id, "acc-1");
    EXPECT_TRUE(c.account.share_chats);
    EXPECT_FALSE(c.account.pending);
    ASSERT_TRUE(c.providers.count("starter"));
    EXPECT_EQ(c.providers.at("starter").base_url, account.starter_base_url());
    EXPECT_EQ(c.providers.at("starter").secret, "account_token");
    EXPECT_EQ(c.default_model, "starter/small");
    const AgentEntry agent = load_agent(current().app_paths, "assistant");
    EXPECT_EQ(agent.spec.name, "Ada's Assistant");

    json st = status();
    EXPECT_EQ(st["signed_in"], true);
    EXPECT_EQ(st["linked"], true);
    EXPECT_EQ(st["pending"], false);
    EXPECT_EQ(st["accounts_here"], json::array());
}

TEST_F(SignIn, LoginWithASecondStepThenTheCode) {
    account.answer("login", 200, R"({"second_step":true,"pending":"p-7"})");
    json first = post("/api/account/login", json{{"email", "ada@example.org"}, {"password", kSignInPassword}, {"device", ""}});
    EXPECT_EQ(first, json({{"ok", true}, {"second_step", true}, {"pending", "p-7"}}));
    EXPECT_EQ(account.last_body("login")["device"], config().node.name);
    EXPECT_FALSE(secrets().count("account_token"));  // nothing kept between the steps

    json answer = sign_in_accepted("tok-2");
    answer["pending"] = json{{"number", 7}};
    account.answer("login_code", 200, answer.dump());
    json done = post("/api/account/login-code",
                     json{{"pending", "p-7"}, {"code", "123456"}, {"password", kSignInPassword}, {"device", "Desk"}});
    EXPECT_EQ(done["ok"], true);
    EXPECT_EQ(done["pending"], json({{"number", 7}}));
    const json sent = account.last_body("login_code");
    // This computer's own key goes with each step, the same each time and kept outside the account's folder.
    const std::string key = read_file(current().app_paths.data_dir / "device-key");
    EXPECT_EQ(key.size(), 64u);
    EXPECT_EQ(account.last_body("login")["device_key"], key);
    EXPECT_EQ(sent, json({{"pending", "p-7"}, {"code", "123456"}, {"device", "Desk"}, {"node_id", config().node.id},
                          {"platform", "linux"}, {"device_key", key}}));
    EXPECT_EQ(secrets().at("wrap_key"), account_key_hex(derive_account_key(kSignInPassword, "acc-1", kWrapPurpose)));
    EXPECT_TRUE(config().account.pending);
    json st = status();
    EXPECT_EQ(st["signed_in"], true);
    EXPECT_EQ(st["pending"], true);
}

// What the login's answer makes of the request, when the service accepts or refuses it.
TEST_F(SignIn, LoginAnswers) {
    struct Case {
        const char* name;
        FakeReply reply;
        int status;
        std::string error;  // for a refusal
        bool stored;        // whether a token is stored afterwards
    };
    json with_null_pending = sign_in_accepted("tok-n");
    with_null_pending["pending"] = nullptr;
    const Case cases[] = {
        {"wrong password", FakeAccountService::error(401, "Wrong e-mail or password."), 400, "Wrong e-mail or password.", false},
        {"service down", FakeAccountService::oops(), 400, "oops", false},
        {"second_step not boolean", FakeReply::json(200, R"({"second_step":"true"})"), 400,
         "no token in answer", false},
        {"at once", FakeReply::json(200, sign_in_accepted("tok-3").dump()), 200, "", true},
        {"pending null", FakeReply::json(200, with_null_pending.dump()), 200, "", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        change_secrets(current().app_paths, current().secrets, [](Secrets& s) { s.erase("account_token"); });
        account.answer_once("login", c.reply);
        json got = post("/api/account/login", json{{"email", "ada@example.org"}, {"password", kSignInPassword}}, c.status);
        if (c.status != 200) {
            EXPECT_EQ(got["error"], c.error);
        }
        EXPECT_EQ(secrets().count("account_token") == 1, c.stored);
    }
    // The last case waits for approval: pending null counts as present.
    EXPECT_TRUE(config().account.pending);
}

TEST_F(SignIn, SignUpModeAndCode) {
    account.answer_once("status", FakeReply::json(200, R"({"open":true})"));
    EXPECT_EQ(json::parse(call("GET", "/api/account/signup-mode").body), json({{"signup", nullptr}}));
    account.answer_once("status", FakeReply::json(200, R"({"signup":"invite"})"));
    EXPECT_EQ(json::parse(call("GET", "/api/account/signup-mode").body), json({{"signup", "invite"}}));

    account.answer_once("signup_code", FakeReply::json(200, R"({"ok":true,"sent":"a@x"})"));
    EXPECT_EQ(post("/api/account/signup-code", json{{"email", "a@x"}}), json({{"ok", true}, {"sent", "a@x"}}));
    EXPECT_EQ(account.last_body("signup_code"), json({{"email", "a@x"}, {"invite", ""}}));
    // A body without the e-mail is refused before anything is sent.
    EXPECT_EQ(call("POST", "/api/account/signup-code", "{}").status, 422);
    EXPECT_EQ(account.calls("signup_code").size(), 1u);
}

TEST_F(SignIn, StatusWhileSignedOutListsTheAccountsHere) {
    write_accounts_index(paths, {AccountEntry{"a1", "old@x", "Old", "old", "2026-04-01T00:00:00+00:00"},
                                 AccountEntry{"a2", "new@x", "New", "new", "2026-05-01T00:00:00+00:00"},
                                 AccountEntry{"a3", "", "No mail", "nomail", "2026-06-01T00:00:00+00:00"}});
    json st = status();
    EXPECT_EQ(st["signed_in"], false);
    EXPECT_EQ(st["pending"], false);  // the setting alone does not make a wait
    EXPECT_EQ(st["linked"], false);
    EXPECT_EQ(st["signed_out_elsewhere"], false);
    EXPECT_EQ(st["link_error"], nullptr);
    EXPECT_EQ(st["service_url"], account.service_url());
    ASSERT_EQ(st["accounts_here"].size(), 2u);
    EXPECT_EQ(st["accounts_here"][0]["email"], "new@x");
    EXPECT_EQ(st["accounts_here"][1]["email"], "old@x");
    for (const char* member : {"name", "email", "share_chats", "report_errors", "backup", "last_backup", "node_id", "node_name"})
        EXPECT_TRUE(st.contains(member)) << member;
}

TEST_F(SignIn, SignedOutElsewhereForgetsTheKeys) {
    account.answer("login", 200, sign_in_accepted("tok-4").dump());
    account.answer("me", FakeAccountService::signed_out());
    post("/api/account/login", json{{"email", "ada@example.org"}, {"password", kSignInPassword}});
    ASSERT_TRUE(secrets().count("api_key_account"));
    const std::string first_access_key = secrets().at("api_key_account");

    // The page's look at the account checks the token; the service refuses it.
    status();
    ASSERT_TRUE(eventually([&] { return status()["signed_out_elsewhere"] == true; }));
    EXPECT_EQ(status()["signed_in"], false);
    EXPECT_FALSE(holds_any_account_secret(secrets()));
    ASSERT_TRUE(eventually([&] { return !config().account.wrapped_key.has_value(); }));
    EXPECT_FALSE(config().providers.at("starter").enabled);
    EXPECT_FALSE(config().default_model.has_value());

    // The next sign-in clears the mark and makes a new access key.
    account.clear("me");
    post("/api/account/login", json{{"email", "ada@example.org"}, {"password", kSignInPassword}});
    EXPECT_EQ(status()["signed_out_elsewhere"], false);
    EXPECT_NE(secrets().at("api_key_account"), first_access_key);
}

// Sign-out leaves no secret of the account, also when the service cannot be reached, and switches
// off only the starter service's own default model.
TEST_F(SignIn, SignOutForgetsEveryKey) {
    account.answer("login", 200, sign_in_accepted("tok-5").dump());
    post("/api/account/login", json{{"email", "ada@example.org"}, {"password", kSignInPassword}});
    const std::pair<std::string, bool> defaults[] = {{"starter/small", false}, {"starterkit/m", true}};
    for (const auto& [model, stays] : defaults) {
        SCOPED_TRACE(model);
        change_secrets(current().app_paths, current().secrets, [](Secrets& s) {
            s["account_token"] = "t";
            s["people_private_key"] = "the account's private key";
        });
        test::edit_config(current().app_paths, [&, m = model](AppConfig& c) { c.default_model = m; });
        run_async(reload_engine_settings(current_engine_state(node->context()->handle), node->blocking()));
        account.answer_once("logout", FakeAccountService::dropped());
        run_async(forget_account_keys(current_engine_state(node->context()->handle), node->context()->blocking, "logout"));
        EXPECT_FALSE(holds_any_account_secret(secrets()));
        const AppConfig c = config();
        EXPECT_EQ(c.default_model.has_value(), stays);
        EXPECT_FALSE(c.providers.at("starter").enabled);
        EXPECT_FALSE(c.account.wrapped_key);
        EXPECT_EQ(status()["linked"], false);
    }
    EXPECT_GE(account.calls("logout").size(), 2u);  // a dropped connection may be tried again
}

// The sign-in registers this computer with its sealed access key; a refused registration does not
// fail the sign-in and shows as link_error until the next one succeeds.
TEST_F(SignIn, RegistrationAndItsError) {
    account.answer("login", 200, sign_in_accepted("tok-6").dump());
    account.answer("node_register", FakeAccountService::error(400, "too many devices"));
    post("/api/account/login", json{{"email", "ada@example.org"}, {"password", kSignInPassword}});
    // The sign-in's registration and the account loop's first one.
    ASSERT_TRUE(eventually([&] { return account.calls("node_register").size() >= 2; }));
    EXPECT_EQ(status()["link_error"], "too many devices");
    account.clear("node_register");

    post("/api/account/login", json{{"email", "ada@example.org"}, {"password", kSignInPassword}});
    EXPECT_EQ(status()["link_error"], nullptr);
    const json registered = account.last_body("node_register");
    EXPECT_EQ(registered["node_id"], config().node.id);
    EXPECT_EQ(registered["wrapped_key"], *config().account.wrapped_key);
    EXPECT_EQ(account.calls("node_register").back().header("authorization"), "Bearer tok-6");
}

// The token check behind GET /api/account: at most once a minute, and only with a token stored.
TEST_F(SignIn, TokenCheckThrottle) {
    auto engine = current_engine_state(node->context()->handle);
    auto blocking = node->context()->blocking;
    auto check = [&](int64_t now) { return run_async(account_check_throttle(engine, blocking, now)); };
    EXPECT_FALSE(check(1'000));  // no token: nothing started, and the next call tries again
    change_secrets(engine->app_paths, engine->secrets, [](Secrets& s) { s["account_token"] = "t"; });
    EXPECT_TRUE(check(1'001));
    EXPECT_FALSE(check(1'060));
    EXPECT_TRUE(check(1'061));
    EXPECT_TRUE(eventually([&] { return account.calls("me").size() == 1; }));  // the second is a fresh cached read
}

// Signing in to a new account while another account's folder is current moves the node into a
// folder of its own, where the sign-in is finished; the other folder keeps no token.
TEST_F(SignIn, SignInMovesIntoTheAccountsFolder) {
    write_accounts_index(paths, {AccountEntry{"other", "eve@x.org", "Eve", "guest", "2026-04-01T00:00:00+00:00"}});
    account.answer("login", 200, sign_in_accepted("tok-8").dump());
    post("/api/account/login", json{{"email", "ada@example.org"}, {"password", kSignInPassword}});
    EXPECT_EQ(current().app_paths.account_dir.filename(), account_folder_name("ada@example.org"));
    EXPECT_EQ(secrets().at("account_token"), "tok-8");
    EXPECT_FALSE(load_secrets(paths).count("account_token"));

    // The signed-out hook follows the node into the new folder: the first look at the account
    // checks the token, which the service refuses.
    account.answer("me", FakeAccountService::signed_out());
    status();
    EXPECT_TRUE(eventually([&] { return status()["signed_out_elsewhere"] == true; }));
    EXPECT_FALSE(holds_any_account_secret(secrets()));
}

// An approval elsewhere ends the wait, whether or not this computer still thought it waited, and
// registers this computer each time.
TEST_F(SignIn, ApprovedSignIn) {
    json answer = sign_in_accepted("tok-9");
    answer["pending"] = json{{"number", 42}};
    account.answer("login", 200, answer.dump());
    post("/api/account/login", json{{"email", "ada@example.org"}, {"password", kSignInPassword}});
    ASSERT_EQ(status()["pending"], true);
    const size_t registered = account.calls("node_register").size();
    bool synced = false;
    SignInSteps steps{[&synced] { synced = true; }};
    for (int round = 0; round < 2; ++round) {
        run_async(finish_approved_sign_in(current_engine_state(node->context()->handle), node->context()->blocking, steps));
        EXPECT_FALSE(config().account.pending);
        EXPECT_EQ(status()["pending"], false);
    }
    EXPECT_TRUE(synced);
    // At least once per round: the account loop registers on its own too once the wait is over.
    EXPECT_GE(account.calls("node_register").size(), registered + 2);
}

// Which folder an account signs into: a guest folder is taken over, another account's folder is
// left for one named after the e-mail address.
TEST(AccountFolderAfterSignIn, ChoosesTheFolder) {
    TempDir dir;
    const AppPaths data = resolve_data_folder(dir.path());
    const AppPaths guest = open_account_folder(data, "guest");
    const std::string now = "2026-05-01T00:00:00+00:00";
    EXPECT_EQ(account_folder_after_sign_in(guest, "a1", "ada@x.org", "Ada", now), std::nullopt);  // taken over
    EXPECT_EQ(account_folder_after_sign_in(guest, "a1", "ada@x.org", "Ada", now), std::nullopt);  // known, here
    const std::string named = account_folder_name("bob@x.org");
    EXPECT_EQ(account_folder_after_sign_in(guest, "b2", "bob@x.org", "Bob", now), named);
    (void)open_account_folder(data, named + "-2");  // a folder of that name exists already
    EXPECT_EQ(account_folder_after_sign_in(guest, "c3", "bob@x.org", "Carol", now), named + "-3");
    // Back in the guest folder, a known account goes home to its own folder.
    EXPECT_EQ(account_folder_after_sign_in(guest, "b2", "bob@x.org", "Bob", "2026-06-01T00:00:00+00:00"), named);
    const std::vector<AccountEntry> by_use = accounts_by_last_use(data);
    ASSERT_EQ(by_use.size(), 3u);
    EXPECT_EQ(by_use.front().id, "b2");
    EXPECT_EQ(by_use.front().folder, named);
}

}  // namespace
}  // namespace corvane::test
