// The signed-in account's routes through a running node against the fake account service: approval
// of a sign-in, unlocking and changing the password, sign-out, reset, local settings and deletion.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>

#include <nlohmann/json.hpp>

#include "core/account/keys/account_keys.hpp"
#include "core/account/reach/account_nodes.hpp"
#include "core/account/service/account_memory.hpp"
#include "core/account/sign_in/sign_in.hpp"
#include "core/backup/sealed_file.hpp"
#include "core/common/times.hpp"
#include "core/config/config_file.hpp"
#include "core/config/paths.hpp"
#include "core/config/secrets.hpp"
#include "core/common/text.hpp"
#include "core/people/people_keys.hpp"
#include "core/state/state.hpp"
#include "server/node_fixture.hpp"
#include "support/captured_log.hpp"
#include "support/error_of.hpp"
#include "support/eventually.hpp"
#include "support/fake_account_service.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

namespace corvane::test {
namespace {

using nlohmann::json;

// Sent as the login password and also fed to derive_account_key, so a test can work out the wrap
// and backup keys the node must hold. A test that signs in with another password would have to
// derive its keys from that one.
constexpr const char* kSessionPassword = "correct horse";
// Goes into every key derivation next to the password, so it has to be the same id that the login
// answer in accepted() carries.
constexpr const char* kAccountId = "acc-1";

// The login answer of the fake service. The token comes back as "Bearer tok-1" on later calls, and
// share_chats starts out true so that the update and deletion tests can see it turn false.
json accepted(const std::string& token) {
    return json{{"token", token},
                {"account", {{"id", kAccountId}, {"name", "Ada"}, {"email", "ada@example.org"}, {"share_chats", true}}}};
}

// One remaining name is enough for true, so a single EXPECT_FALSE after a sign-out or a deletion
// covers the token, both derived keys and this computer's access key.
bool holds_any_account_secret(const Secrets& s) {
    for (const char* name : {"account_token", "wrap_key", "backup_key", "api_key_account"})
        if (s.count(name)) return true;
    return false;
}

// Each test talks to the node over its HTTP routes, lays out the service's next answers on the
// fake, and then compares three things: the reply, what the fake was sent, and what the node saved
// in its secrets and config.
class AccountSession : public NodeFixture {
protected:
    // The config is edited before start(), so the node comes up with the fake's address and with
    // neither a provider nor a default model. Nobody is signed in yet; tests that need an account
    // call sign_in() themselves.
    void SetUp() override {
        NodeFixture::SetUp();
        edit_config([this](AppConfig& c) {
            c.providers.clear();
            c.default_model.reset();
            c.account.service_url = account.service_url();
        });
        start();
    }

    // A null body goes out as an empty string, not as the text "null", while json::object() goes
    // out as "{}". The parse does not throw: a reply that is not JSON comes back as a discarded
    // value, after the status check has printed the raw body.
    json post(const std::string& path, const json& body, int expected = 200) {
        HttpReply reply = call("POST", path, body.is_null() ? std::string() : body.dump());
        EXPECT_EQ(reply.status, expected) << path << ": " << reply.body;
        return json::parse(reply.body, nullptr, false);
    }
    json get(const std::string& target, int expected = 200) {
        HttpReply reply = call("GET", target);
        EXPECT_EQ(reply.status, expected) << target << ": " << reply.body;
        return json::parse(reply.body, nullptr, false);
    }
    // Queues one login answer and then signs in through the real route, so the keys are derived by
    // the node itself. The ASSERT at the end leaves only this helper when it fails; the calling
    // test still runs on.
    void sign_in(const json& answer = accepted("tok-1")) {
        account.answer_once("login", FakeReply::json(200, answer.dump()));
        post("/api/account/login", json{{"email", "ada@example.org"}, {"password", kSessionPassword}});
        ASSERT_TRUE(secrets().count("account_token"));
    }
    // Changes the running node's config.toml as a settings change would.
    void set_config(std::function<bool(AppConfig&)> change) {
        // The state is fetched on each call because signing out can switch the node to another
        // account folder, which a state kept from earlier would not follow.
        auto state = current_engine_state(node->context()->handle);
        on_node(change_engine_config(state, *node->context()->blocking, std::move(change)));
    }
    // Loaded again on each call, so a test sees what was saved. A value taken earlier is a
    // snapshot and can be compared with a later one.
    Secrets secrets() { return load_secrets(current().app_paths); }
    AppConfig config() { return load_app_config(current().app_paths); }
    // Gives a reference without sharing ownership of the state. Use it at once, and call again
    // after anything that can switch the account folder.
    EngineState& current() { return *current_engine_state(node->context()->handle); }

    FakeAccountService account;
    // Members are built in the order they are declared, so this must stay below `account`: its
    // initializer already asks the fake for its address.
    ScopedEnv service_env{"MG_ACCOUNT_URL", account.service_url()};
};

// ---- approval -------------------------------------------------------------------------------------------

// Each approval route sends its operation with the JSON the table gives, and answers the service's answer.
TEST_F(AccountSession, ApprovalRoutesForwardTheirOperation) {
    // `body` is what the caller posts and `sent` is what must reach the service. They differ where
    // the route fills something in: a decision without a number is sent with number 0, and events
    // without `since` are sent with since 0 plus this computer's node id.
    struct Case {
        const char* method;
        const char* target;
        json body;
        const char* op;
        json sent;
    };
    const Case cases[] = {
        {"POST", "/api/account/approval/target", json{{"node_id", "n-2"}}, "approval_target", json{{"node_id", "n-2"}}},
        {"POST", "/api/account/approval/email", json(), "approval_email", json::object()},
        {"POST", "/api/account/approval/decide", json{{"id", "x"}, {"approve", false}}, "approval_decide",
         json{{"id", "x"}, {"approve", false}, {"number", 0}}},
        {"POST", "/api/account/approval/decide", json{{"id", "y"}, {"approve", true}, {"number", 7}}, "approval_decide",
         json{{"id", "y"}, {"approve", true}, {"number", 7}}},
        {"POST", "/api/account/approve-setting", json{{"on", false}}, "approve_setting", json{{"on", false}}},
        {"GET", "/api/account/events", json(), "events", json{{"since", 0}, {"node_id", config().node.id}}},
        {"GET", "/api/account/events?since=41", json(), "events", json{{"since", 41}, {"node_id", config().node.id}}},
    };

    // Without a token nothing is sent.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.target);
        HttpReply reply = call(c.method, c.target, c.body.is_null() ? std::string() : c.body.dump());
        EXPECT_EQ(reply.status, 400);
        EXPECT_EQ(json::parse(reply.body), json({{"error", "Sign in first."}}));
        // This pass runs over the whole table before sign_in(), so an empty call list proves that
        // the route stopped at the missing token and did not merely fail afterwards.
        EXPECT_TRUE(account.calls(c.op).empty());
    }
    // These two routes are checked apart from the table because they do more than forward: their
    // answers can end the wait for approval, as the next tests show.
    EXPECT_EQ(get("/api/account/approval", 400), json({{"error", "Sign in first."}}));
    EXPECT_EQ(post("/api/account/approval/code", json{{"code", "1"}}, 400), json({{"error", "Sign in first."}}));

    sign_in();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.target);
        account.answer_once(c.op, FakeReply::json(200, R"({"ok":true,"from":"service"})"));
        HttpReply reply = call(c.method, c.target, c.body.is_null() ? std::string() : c.body.dump());
        EXPECT_EQ(reply.status, 200) << reply.body;
        EXPECT_EQ(json::parse(reply.body), json({{"ok", true}, {"from", "service"}}));
        EXPECT_EQ(account.last_body(c.op), c.sent);
        EXPECT_EQ(account.calls(c.op).back().header("authorization"), "Bearer tok-1");
        // The second answer for the same operation is a refusal. The service's 403 reaches the
        // caller as 400, the status these routes use for a refused operation, with the service's
        // own text kept.
        account.answer_once(c.op, FakeAccountService::error(403, "Not allowed."));
        reply = call(c.method, c.target, c.body.is_null() ? std::string() : c.body.dump());
        EXPECT_EQ(reply.status, 400);
        EXPECT_EQ(json::parse(reply.body), json({{"error", "Not allowed."}}));
    }
    // Bodies that do not read are refused before anything is sent.
    const size_t decisions = account.calls("approval_decide").size();
    // A body of the wrong shape gives 422, while a missing sign-in or a refusal by the service
    // gives 400. A fractional number, a missing `approve` and a string in place of a boolean are
    // all refused; a missing `number` is fine, as the table shows.
    EXPECT_EQ(call("POST", "/api/account/approval/decide", R"({"id":"x","approve":false,"number":1.5})").status, 422);
    EXPECT_EQ(call("POST", "/api/account/approval/decide", R"({"id":"x"})").status, 422);
    EXPECT_EQ(call("POST", "/api/account/approve-setting", R"({"on":"yes"})").status, 422);
    EXPECT_EQ(account.calls("approval_decide").size(), decisions);
}

TEST_F(AccountSession, OnlyAnExactApprovedStatusFinishesTheWait) {
    json waiting = accepted("tok-1");
    // The `pending` object in the login answer is what makes this sign-in wait: the token is saved
    // as usual, but the config is marked pending.
    waiting["pending"] = json{{"number", 42}};
    sign_in(waiting);
    ASSERT_TRUE(config().account.pending);

    // Standing answers: a background look at the approval sees what the route sees.
    for (const char* status : {"Approved", "approved ", "waiting", "denied"}) {
        SCOPED_TRACE(status);
        // "Approved" differs only by its capital and "approved " only by the trailing blank. The
        // route hands both on unchanged and still leaves the account pending, so the comparison
        // neither folds case nor trims.
        const json answer{{"status", status}, {"number", 42}};
        account.answer("approval_status", FakeReply::json(200, answer.dump()));
        EXPECT_EQ(get("/api/account/approval"), answer);
        EXPECT_TRUE(config().account.pending);
    }
    EXPECT_EQ(get("/api/account")["pending"], true);

    // A code the service refuses finishes nothing.
    account.answer_once("approval_code", FakeAccountService::error(400, "Wrong code."));
    EXPECT_EQ(post("/api/account/approval/code", json{{"code", "000000"}}, 400), json({{"error", "Wrong code."}}));
    EXPECT_TRUE(config().account.pending);

    // Approved, while registering fails: the service's answer still comes, and one warning says why.
    CapturedLog log;
    // The failing registration is set before the approval. In the other order the account loop
    // could see the approval first and register without trouble, and the expected warning might
    // never be logged.
    account.answer("node_register", FakeAccountService::oops());
    account.answer("approval_status", FakeReply::json(200, R"({"status":"approved"})"));
    EXPECT_EQ(get("/api/account/approval"), json({{"status", "approved"}}));
    account.clear("node_register");
    // The wait ends on the approval alone: the pending mark is gone although registering this
    // computer failed.
    EXPECT_FALSE(config().account.pending);
    const std::vector<std::string> lines = log.lines();
    // One warning says why (the account loop, asking too, may finish the approval a second time).
    EXPECT_GE(std::count_if(lines.begin(), lines.end(),
                            [](const std::string& line) {
                                return line.starts_with("warning registering after approval: oops");
                            }),
              1);
    EXPECT_EQ(get("/api/account")["pending"], false);

    // Seen again once finished: this computer is registered again.
    const size_t before = account.calls("node_register").size();
    get("/api/account/approval");
    // Compared with "greater than", not "one more", because the account loop may register this
    // computer in the same moment.
    EXPECT_GT(account.calls("node_register").size(), before);
}

TEST_F(AccountSession, AnEmailedCodeFinishesTheWait) {
    json waiting = accepted("tok-1");
    waiting["pending"] = json{{"number", 3}};
    sign_in(waiting);
    // The answer has no status field on purpose. For a code, the service's acceptance is enough to
    // end the wait, whereas approval_status is judged by its text.
    account.answer_once("approval_code", FakeReply::json(200, R"({"anything":1})"));
    EXPECT_EQ(post("/api/account/approval/code", json{{"code", "123456"}}), json({{"anything", 1}}));
    EXPECT_EQ(account.last_body("approval_code"), json({{"code", "123456"}}));
    EXPECT_FALSE(config().account.pending);
}

TEST_F(AccountSession, EventsDropTheCachedListsOnlyWhenThereAreEvents) {
    sign_in();
    AccountAnswerCache& cache = current().account_memory->answers;
    auto cache_one = [&] {
        // Stored under the cache's current generation, read at the moment of storing, so each call
        // to the helper puts in an entry that counts as current.
        cache.store("k", CachedAnswer{std::chrono::steady_clock::now(), std::make_shared<const json>(json::object())},
                    cache.generation());
    };
    cache_one();
    account.answer_once("events", FakeReply::json(200, R"({"events":[],"approvals":[],"last":5})"));
    get("/api/account/events?since=5");
    // The answer brought no events and `last` equals the `since` that was asked for, 5, so nothing
    // has changed and the entry stays. The next answer carries event 6, and the same request then
    // empties the cache.
    EXPECT_TRUE(cache.find("k"));
    account.answer_once("events", FakeReply::json(200, R"({"events":[{"id":6,"kind":"renamed"}],"last":6})"));
    get("/api/account/events?since=5");
    EXPECT_FALSE(cache.find("k"));
}

// ---- unlock and update ------------------------------------------------------------------------------------

TEST_F(AccountSession, UnlockWithAStoredWrappedKey) {
    EXPECT_EQ(post("/api/account/unlock", json{{"password", kSessionPassword}}, 400), json({{"error", "Sign in first."}}));
    sign_in();
    const std::string wrap_hex = secrets().at("wrap_key");
    const std::string backup_hex = secrets().at("backup_key");
    const std::optional<std::string> wrapped = config().account.wrapped_key;
    // Makes the computer locked: the wrap key is gone while the sealed access key is still in the
    // config. The backup key is set to 64 times 'a', a value no derivation would be expected to
    // give, so any rewrite of it by the unlock would show.
    change_secrets(current().app_paths, current().secrets, [](Secrets& s) {
        s.erase("wrap_key");
        s["backup_key"] = std::string(64, 'a');
    });

    // A wrong password: the service is asked and refuses; nothing changes here.
    account.answer_once("verify_password", FakeAccountService::error(401, "Wrong password."));
    // With a sealed key stored here the route answers in its own words. When there is no stored
    // key the service's text, "Wrong password.", is passed on instead; the next test checks that.
    EXPECT_EQ(post("/api/account/unlock", json{{"password", "wrong"}}, 400),
              json({{"error", "That is not the account password."}}));
    EXPECT_FALSE(secrets().count("wrap_key"));
    EXPECT_EQ(config().account.wrapped_key, wrapped);

    // The right one opens the stored key: no service check, the backup key left alone, the record published.
    const size_t verified = account.calls("verify_password").size();
    // Both counts are taken after the wrong attempt, so its call to verify_password does not blur
    // the check that the right password needs none.
    const size_t registered = account.calls("node_register").size();
    EXPECT_EQ(post("/api/account/unlock", json{{"password", kSessionPassword}}), json({{"ok", true}}));
    EXPECT_EQ(account.calls("verify_password").size(), verified);
    EXPECT_GT(account.calls("node_register").size(), registered);
    // The wrap key is derived from the password and the account id, so the same password brings
    // back exactly the key that was erased.
    EXPECT_EQ(secrets().at("wrap_key"), wrap_hex);
    EXPECT_EQ(secrets().at("backup_key"), std::string(64, 'a'));
    EXPECT_NE(secrets().at("backup_key"), backup_hex);
    EXPECT_EQ(config().account.wrapped_key, wrapped);
}

// Without a wrapped key that opens, the service proves the password and the keys are made anew.
TEST_F(AccountSession, UnlockWithoutAUsableWrappedKey) {
    sign_in();
    const std::string access_key = secrets().at("api_key_account");
    // Worked out here independently of the node. It serves twice: as the value the saved wrap key
    // must equal, and as the key that must open the new sealed access key.
    const AccountKey wrap = derive_account_key(kSessionPassword, kAccountId, kWrapPurpose);
    struct Case {
        const char* name;
        std::optional<std::string> wrapped;
    };
    // No value, an empty one and one that does not open must all take the same road: ask the
    // service once, then derive both keys and seal the access key again.
    const Case cases[] = {{"none", std::nullopt}, {"empty", ""}, {"damaged", "bm90IHNlYWxlZCBhdCBhbGwgYnV0IGxvbmc="}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        set_config([&](AppConfig& config) {
            config.account.wrapped_key = c.wrapped;
            return true;
        });
        // Both keys are removed in each round, since the round before has just made them. Left in
        // place, they would satisfy the checks below without any work by the unlock.
        change_secrets(current().app_paths, current().secrets, [](Secrets& s) {
            s.erase("wrap_key");
            s.erase("backup_key");
        });
        const size_t verified = account.calls("verify_password").size();
        EXPECT_EQ(post("/api/account/unlock", json{{"password", kSessionPassword}}), json({{"ok", true}}));
        ASSERT_EQ(account.calls("verify_password").size(), verified + 1);
        EXPECT_EQ(account.last_body("verify_password"), json({{"password", kSessionPassword}}));
        EXPECT_EQ(secrets().at("wrap_key"), account_key_hex(wrap));
        EXPECT_EQ(secrets().at("backup_key"), account_key_hex(derive_account_key(kSessionPassword, kAccountId, kBackupPurpose)));
        ASSERT_TRUE(config().account.wrapped_key);
        // Only the seal is new. The access key itself was never erased, so the fresh wrapped key
        // has to open to the value noted at the start.
        EXPECT_EQ(open_sealed(wrap, *config().account.wrapped_key), access_key);
    }

    // Registering fails: the keys stay, and the next unlock opens the stored key without asking.
    set_config([](AppConfig& config) {
        config.account.wrapped_key.reset();
        return true;
    });
    account.answer("node_register", FakeAccountService::oops());
    // The password was proved and the keys were saved before registering failed, so the reply is
    // 400 but says that the password is right. That saved wrapped key is why the next unlock needs
    // no call to verify_password.
    EXPECT_EQ(post("/api/account/unlock", json{{"password", kSessionPassword}}, 400),
              json({{"error", "Your password is right, but the account service did not take this computer's key: oops. "
                              "Try again in a minute."}}));
    account.clear("node_register");
    EXPECT_TRUE(config().account.wrapped_key);
    const size_t verified = account.calls("verify_password").size();
    EXPECT_EQ(post("/api/account/unlock", json{{"password", kSessionPassword}}), json({{"ok", true}}));
    EXPECT_EQ(account.calls("verify_password").size(), verified);

    // With no wrapped key the service's own refusal text is the answer; unreachable keeps its text too.
    set_config([](AppConfig& config) {
        config.account.wrapped_key.reset();
        return true;
    });
    account.answer_once("verify_password", FakeAccountService::error(401, "Wrong password."));
    EXPECT_EQ(post("/api/account/unlock", json{{"password", "nope"}}, 400), json({{"error", "Wrong password."}}));
    set_config([](AppConfig& config) {
        // A stored key that does not open sends the unlock to the service, and there the
        // connection drops. Nobody has judged the password at that point, so the reply must not
        // call it wrong.
        config.account.wrapped_key = "damaged";
        return true;
    });
    account.answer("verify_password", FakeAccountService::dropped());
    json unreachable = post("/api/account/unlock", json{{"password", kSessionPassword}}, 400);
    account.clear("verify_password");
    EXPECT_NE(unreachable["error"], "That is not the account password.");
}

TEST_F(AccountSession, UpdateTakesTheServiceAnswerAndANewPasswordMakesNewKeys) {
    sign_in();
    const std::string access_key = secrets().at("api_key_account");
    const std::string old_wrap = secrets().at("wrap_key");

    // The answer deliberately differs from the request: "Ann" is asked for, the service settles on
    // "Ann B." and also turns share_chats off. The config must follow the answer, not what was
    // sent.
    const json renamed{{"ok", true}, {"account", {{"name", "Ann B."}, {"share_chats", false}}}};
    account.answer_once("update", FakeReply::json(200, renamed.dump()));
    EXPECT_EQ(post("/api/account/update", json{{"name", "Ann"}}), renamed);
    EXPECT_EQ(account.last_body("update"), json({{"name", "Ann"}}));
    EXPECT_EQ(config().account.name, "Ann B.");
    EXPECT_FALSE(config().account.share_chats);
    EXPECT_EQ(secrets().at("wrap_key"), old_wrap);

    // A refused change changes nothing here.
    account.answer_once("update", FakeAccountService::error(400, "Current password is wrong."));
    EXPECT_EQ(post("/api/account/update", json{{"password", "new pw"}, {"current_password", "x"}}, 400),
              json({{"error", "Current password is wrong."}}));
    EXPECT_EQ(secrets().at("wrap_key"), old_wrap);

    // The people key pair this computer holds is published again, sealed under the new wrap key.
    const Key32 people_key = new_chat_key();
    // The raw 32 bytes are kept next to the key because they appear in two forms: base64 in the
    // secrets, and unencoded inside the sealed copy that is published.
    const std::string people_bytes(reinterpret_cast<const char*>(people_key.bytes.data()), 32);
    change_secrets(current().app_paths, current().secrets,
                   [&](Secrets& s) { s["people_private_key"] = base64_encode(people_bytes); });
    EXPECT_TRUE(account.calls("people_keys_put").empty());
    account.answer_once("update", FakeReply::json(200, R"({"ok":true})"));
    EXPECT_EQ(post("/api/account/update", json{{"password", "new pw"}, {"current_password", kSessionPassword}}), json({{"ok", true}}));
    const AccountKey wrap = derive_account_key("new pw", kAccountId, kWrapPurpose);
    ASSERT_EQ(account.calls("people_keys_put").size(), 1u);
    EXPECT_EQ(account.last_body("people_keys_put")["public"], people_public_text(people_key));
    EXPECT_EQ(open_sealed(wrap, account.last_body("people_keys_put")["sealed_private"].get<std::string>()), people_bytes);
    EXPECT_EQ(secrets().at("wrap_key"), account_key_hex(wrap));
    EXPECT_EQ(secrets().at("backup_key"), account_key_hex(derive_account_key("new pw", kAccountId, kBackupPurpose)));
    // A new password gives new wrap and backup keys but not a new access key: the old one is only
    // sealed again, and the same sealed text is what gets registered.
    EXPECT_EQ(open_sealed(wrap, *config().account.wrapped_key), access_key);
    EXPECT_EQ(account.last_body("node_register")["wrapped_key"], *config().account.wrapped_key);
}

// A computer that drops out of the account's list may have opened this computer's access key from
// it: at the next sync pass this computer takes a new key, registers it sealed under the wrap key,
// and the old one opens nothing here any more.
TEST_F(AccountSession, AComputerLeavingTheAccountGetsThisOneANewAccessKey) {
    const AccountKey wrap = derive_account_key(kSessionPassword, kAccountId, kWrapPurpose);
    // Each listed computer carries its own access key sealed under the account's wrap key, so pc-x
    // holds "key of pc-x" in a form that every computer with that wrap key can open.
    auto computer = [&](const std::string& id) {
        return FakeAccountNode{id, "Desk " + id, {}, seal_data(wrap, "key of " + id)};
    };
    // Both computers are in the list before the sign-in, so that the first pass knows two. The
    // later list with pc-x alone then reads as pc-y having left.
    account.set_nodes({computer("pc-x"), computer("pc-y")});
    sign_in();
    const std::string old_key = secrets().at("api_key_account");
    // A pass has listed both once it reached the account mailbox.
    ASSERT_TRUE(eventually([&] {
        call("POST", "/api/sync/now");
        return !account.calls("mail_list").empty();
    }, std::chrono::seconds(20)));
    // Listing the others for the first time is no reason for a new key; only a computer that
    // disappears from the list is.
    EXPECT_EQ(secrets().at("api_key_account"), old_key);

    // The kept copies of the list are dropped each time: a pass that listed before may have kept them again.
    account.set_nodes({computer("pc-x")});
    ASSERT_TRUE(eventually([&] {
        // Two separate places keep copies of the list, the cached answers and the reach caches.
        // Both are dropped before each pass, or the pass could go on seeing pc-y.
        current().account_memory->answers.clear();
        current().account_nodes->forget_peer_reach_caches();
        call("POST", "/api/sync/now");
        return secrets().at("api_key_account") != old_key;
    }, std::chrono::seconds(20)));
    const std::string new_key = secrets().at("api_key_account");
    // The new key is in the secrets before it is sure to have reached the service, so the
    // registration is waited for separately. The check for an empty call list comes first because
    // last_body needs a call to read.
    ASSERT_TRUE(eventually([&] {
        return !account.calls("node_register").empty() &&
               open_sealed(wrap, account.last_body("node_register")["wrapped_key"].get<std::string>()) == new_key;
    }));
    EXPECT_EQ(open_sealed(wrap, *config().account.wrapped_key), new_key);

    set_config([](AppConfig& c) {
        ServerConfig server;
        server.require_auth = true;
        c.server = server;
        return true;
    });
    // With the bearer check now on, the same request is refused with the old key and answered with
    // the new one, which shows that the running node uses the new key and has not just saved it.
    EXPECT_EQ(call("GET", "/api/node", {}, {{"authorization", "Bearer " + old_key}}).status, 401);
    EXPECT_EQ(call("GET", "/api/node", {}, {{"authorization", "Bearer " + new_key}}).status, 200);
}

// Signing out or forgetting another computer here renews this computer's key at once; signing out
// this computer itself does not.
TEST_F(AccountSession, SigningOutOrForgettingAnotherComputerRenewsThisOnesKey) {
    sign_in();
    const std::string own_id = config().node.id;
    struct Case {
        const char* route;
        const char* op;
        std::string node_id;
        bool renewed;
    };
    // The first two rows name other computers, which may have opened this one's key. The last row
    // names this computer, so its key must stay the same and must still be there to be read.
    const Case cases[] = {
        {"/api/account/devices/signout", "device_signout", "pc-x", true},
        {"/api/account/nodes/forget", "node_forget", "pc-y", true},
        {"/api/account/devices/signout", "device_signout", own_id, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.op + std::string(" ") + c.node_id);
        // Noted afresh in each round, because the round before may have replaced the key. There is
        // no waiting after the post either: the renewal has to be done by the time the route
        // answers.
        const std::string before = secrets().at("api_key_account");
        account.answer_once(c.op, FakeReply::json(200, R"({"ok":true})"));
        EXPECT_EQ(post(c.route, json{{"node_id", c.node_id}}), json({{"ok", true}}));
        EXPECT_EQ(account.last_body(c.op)["node_id"], c.node_id);
        EXPECT_EQ(secrets().at("api_key_account") != before, c.renewed);
    }
}

// A computer that never opened People holds no copy of the pair another computer published: before
// the password changes it takes one, so that the pair is published again under the new password and
// still opens here and on every computer signed in later.
TEST_F(AccountSession, ANewPasswordOnAComputerWithoutThePeopleKeyPublishesThePairUnderIt) {
    sign_in();
    account.add_person_account("tok-1", kAccountId, "Ada", "ada");
    const AccountKey old_wrap = derive_account_key(kSessionPassword, kAccountId, kWrapPurpose);
    // Makes sure the key derived here is the node's own. The pair below is sealed under it, and
    // the node could not open that pair with any other.
    ASSERT_EQ(secrets().at("wrap_key"), account_key_hex(old_wrap));
    const Key32 people_key = new_chat_key();
    const std::string people_bytes(reinterpret_cast<const char*>(people_key.bytes.data()), 32);
    account.set_people_keys(kAccountId, json{{"public", people_public_text(people_key)},
                                             {"sealed_private", seal_data(old_wrap, people_bytes)}});
    // The case depends on this computer having no copy of its own; with one, the change would not
    // need to fetch the pair from the service first.
    ASSERT_FALSE(secrets().count("people_private_key"));

    account.answer_once("update", FakeReply::json(200, R"({"ok":true})"));
    EXPECT_EQ(post("/api/account/update", json{{"password", "new pw"}, {"current_password", kSessionPassword}}),
              json({{"ok", true}}));
    const AccountKey wrap = derive_account_key("new pw", kAccountId, kWrapPurpose);
    ASSERT_EQ(account.calls("people_keys_put").size(), 1u);
    EXPECT_EQ(account.last_body("people_keys_put")["public"], people_public_text(people_key));
    EXPECT_EQ(open_sealed(wrap, account.last_body("people_keys_put")["sealed_private"].get<std::string>()), people_bytes);
    // Looks at what the service now keeps, not just at the request, since that is the copy a
    // computer signing in later will fetch and open.
    EXPECT_EQ(open_sealed(wrap, account.people_keys_of(kAccountId)["sealed_private"].get<std::string>()), people_bytes);
    EXPECT_EQ(get("/api/shared"), json::array());
}

// A put that fails at the password change leaves a mark: the account loop publishes the pair under
// the new password's key after all, then drops the mark; without the mark a retry puts nothing.
TEST_F(AccountSession, APeopleKeysPutThatFailsAtAPasswordChangeIsTriedAgainByTheAccountLoop) {
    sign_in();
    account.add_person_account("tok-1", kAccountId, "Ada", "ada");
    const AccountKey old_wrap = derive_account_key(kSessionPassword, kAccountId, kWrapPurpose);
    const Key32 people_key = new_chat_key();
    const std::string people_bytes(reinterpret_cast<const char*>(people_key.bytes.data()), 32);
    account.set_people_keys(kAccountId, json{{"public", people_public_text(people_key)},
                                             {"sealed_private", seal_data(old_wrap, people_bytes)}});

    account.answer_once("update", FakeReply::json(200, R"({"ok":true})"));
    // Only the first put fails, so the password change itself still answers ok and a later put can
    // go through.
    account.answer_once("people_keys_put", FakeAccountService::oops());
    EXPECT_EQ(post("/api/account/update", json{{"password", "new pw"}, {"current_password", kSessionPassword}}),
              json({{"ok", true}}));
    // "At least one" because the account loop may already have tried again by the time this is
    // read.
    ASSERT_GE(account.calls("people_keys_put").size(), 1u);

    const AccountKey wrap = derive_account_key("new pw", kAccountId, kWrapPurpose);
    // True once the pair kept by the service opens with the new key. error_of gives "(no error)"
    // when nothing is thrown, and the shape is checked first so that a missing pair counts as "not
    // yet".
    auto published_under_new_key = [&] {
        const json pair = account.people_keys_of(kAccountId);
        return pair.is_object() && pair.contains("sealed_private") &&
               error_of([&] { open_sealed(wrap, pair["sealed_private"].get<std::string>()); }) == "(no error)";
    };
    // Both conditions are awaited together, because the mark goes only after the pair is
    // published: at a look in between, the pair would already open while the mark was still there.
    ASSERT_TRUE(eventually([&] { return published_under_new_key() && !secrets().count("people_keys_reseal"); },
                           std::chrono::seconds(30)));
    EXPECT_EQ(open_sealed(wrap, account.people_keys_of(kAccountId)["sealed_private"].get<std::string>()), people_bytes);
    EXPECT_EQ(secrets().at("people_private_key"), base64_encode(people_bytes));

    const size_t puts = account.calls("people_keys_put").size();
    auto state = current_engine_state(node->context()->handle);
    // With the mark gone there is nothing left to do, and the retry still reports success. The
    // unchanged number of puts shows that it did not publish a second time.
    EXPECT_TRUE(on_node(retry_people_reseal(state, node->context()->blocking)));
    EXPECT_EQ(account.calls("people_keys_put").size(), puts);
}

// With the local backups on, the first backup under the new password's key is made at once: the
// earlier ones open only with the old password.
TEST_F(AccountSession, APasswordChangeMakesALocalBackupUnderTheNewKey) {
    sign_in();
    TempDir folder;
    // Also serves as a marker: as long as last_run still equals this text no backup has been
    // recorded, and any other value means one has.
    const std::string just_now = rfc3339(now());  // so that no scheduled backup is due meanwhile
    set_config([&](AppConfig& config) {
        config.account.local_backup.enabled = true;
        config.account.local_backup.folder = folder.path().string();
        config.account.local_backup.last_run = just_now;
        return true;
    });
    account.answer_once("update", FakeReply::json(200, R"({"ok":true})"));
    post("/api/account/update", json{{"password", "new pw"}, {"current_password", kSessionPassword}});

    auto made = [&]() -> std::optional<fs::path> {
        // The folder is searched only after last_run has moved on, so a file that appears before
        // its backup is recorded does not count as made.
        if (config().account.local_backup.last_run == just_now) return std::nullopt;
        for (const auto& entry : fs::directory_iterator(folder.path()))
            if (entry.path().extension() == ".cvnbackup") return entry.path();
        return std::nullopt;
    };
    ASSERT_TRUE(eventually([&] { return made().has_value(); }, std::chrono::seconds(30)));
    EXPECT_FALSE(config().account.local_backup.last_error);
    const fs::path file = *made();
    // The file is tried with both passwords' keys: the new one must open it, and the old one must
    // fail with the message for a wrong key, not with one about a damaged file.
    EXPECT_NO_THROW(read_backup_file_at(derive_account_key("new pw", kAccountId, kBackupPurpose), file));
    EXPECT_EQ(error_of([&] { read_backup_file_at(derive_account_key(kSessionPassword, kAccountId, kBackupPurpose), file); }),
              "the key does not open this backup (wrong password?)");
}

// ---- sign-out, reset, local settings, deletion --------------------------------------------------------------

TEST_F(AccountSession, SignOutLeavesNoAccountSecret) {
    // `reply` is what the service says to the sign-out. The second row lets it fail, and the same
    // checks must hold: signing out this computer does not depend on the service agreeing.
    struct Case {
        const char* route;
        const char* op;
        FakeReply reply;
    };
    const Case cases[] = {
        {"/api/account/logout", "logout", FakeReply::json(200, "{}")},
        {"/api/account/logout", "logout", FakeAccountService::oops()},
        {"/api/account/logout-all", "logout_all", FakeReply::json(200, "{}")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.route);
        // Signs in anew in each round, since the round before ended signed out and without keys.
        sign_in();
        ASSERT_TRUE(config().account.wrapped_key);
        account.answer_once(c.op, c.reply);
        json done = post(c.route, json());
        // Only `ok` is compared because the reply may also hold `switched`, when signing out moved
        // the node to another folder.
        EXPECT_EQ(done["ok"], true);
        EXPECT_FALSE(holds_any_account_secret(secrets()));
        EXPECT_FALSE(config().account.wrapped_key);
        EXPECT_EQ(get("/api/account")["signed_in"], false);
        EXPECT_EQ(post("/api/account/unlock", json{{"password", kSessionPassword}}, 400)["error"], "Sign in first.");
    }
    EXPECT_TRUE(account.calls("logout").size() >= 2u);
    EXPECT_EQ(account.calls("logout_all").size(), 1u);  // sign-out everywhere tells the service once

    // Sign-out everywhere that the service does not take changes nothing here.
    sign_in();
    // Here the service's agreement is needed, unlike for the plain sign-out: a failure is returned
    // as 400, and this computer keeps its token and its keys.
    account.answer_once("logout_all", FakeAccountService::oops());
    EXPECT_EQ(post("/api/account/logout-all", json(), 400), json({{"error", "oops"}}));
    EXPECT_TRUE(secrets().count("account_token") && secrets().count("wrap_key"));
}

TEST_F(AccountSession, SignOutFromAnAccountFolderMovesToAGuestFolder) {
    ASSERT_NE(current().app_paths.account_dir, current().app_paths.data_dir) << "the node runs on an account folder";
    sign_in();
    const std::string folder = current_account_folder(current().app_paths);
    // The sign-in has entered the folder in the accounts index as this account's own. That
    // ownership is what makes the sign-out below move away from it.
    ASSERT_EQ(read_accounts_index(current().app_paths).at(0).folder, folder);
    json done = post("/api/account/logout", json());
    EXPECT_EQ(done, json({{"ok", true}, {"switched", true}}));
    EXPECT_NE(current_account_folder(current().app_paths), folder);
    // Already in a folder of no account: no switch.
    EXPECT_EQ(post("/api/account/logout", json()), json({{"ok", true}}));
}

TEST(GuestFolderAfterSignOut, PicksTheFirstFreeGuestName) {
    TempDir dir;
    AppPaths paths = resolve_data_folder(dir.path());
    AppPaths mine = open_account_folder(paths, "ada");
    set_current_account(mine, "ada");
    // The index is still empty, so the folder "ada" belongs to nobody and there is nothing to move
    // away from.
    EXPECT_EQ(guest_folder_after_sign_out(mine), std::nullopt);  // no account owns it
    write_accounts_index(mine, {AccountEntry{"a", "ada@x", "Ada", "ada", "2026-01-01T00:00:00+00:00"}});
    EXPECT_EQ(guest_folder_after_sign_out(mine), "guest");
    // "guest" and "guest-2" are both taken by accounts, so the next name is "guest-3". The
    // numbering starts at 2; there is no "guest-1".
    write_accounts_index(mine, {AccountEntry{"a", "ada@x", "Ada", "ada", "2026-01-01T00:00:00+00:00"},
                                AccountEntry{"b", "b@x", "B", "guest", "2026-01-01T00:00:00+00:00"},
                                AccountEntry{"c", "c@x", "C", "guest-2", "2026-01-01T00:00:00+00:00"}});
    EXPECT_EQ(guest_folder_after_sign_out(mine), "guest-3");

    remove_account_entry(mine, "b");
    ASSERT_EQ(read_accounts_index(mine).size(), 2u);
    // With b's entry gone "guest" is free again and is chosen, although "guest-2" is still taken:
    // the search starts from the first name each time and does not count on from the highest.
    EXPECT_EQ(guest_folder_after_sign_out(mine), "guest");
}

TEST_F(AccountSession, ResetPassesThroughWithoutSignIn) {
    account.answer_once("reset_request", FakeReply::json(200, R"({"ok":true,"sent":true})"));
    EXPECT_EQ(post("/api/account/reset-request", json{{"email", "ada@example.org"}}), json({{"ok", true}, {"sent", true}}));
    // These routes serve someone who cannot sign in, so the request must go out with no
    // authorization header at all.
    EXPECT_EQ(account.calls("reset_request").back().header("authorization"), std::nullopt);
    account.answer_once("reset", FakeAccountService::error(400, "That code is not right."));
    EXPECT_EQ(post("/api/account/reset", json{{"email", "a@x"}, {"code", "1"}, {"password", "p"}}, 400),
              json({{"error", "That code is not right."}}));
    EXPECT_EQ(account.last_body("reset"), json({{"email", "a@x"}, {"code", "1"}, {"password", "p"}}));
    // The code and the new password are missing, so the body is refused here with 422 and does not
    // count as an attempt at the service.
    EXPECT_EQ(call("POST", "/api/account/reset", R"({"email":"a@x"})").status, 422);
}

TEST_F(AccountSession, LocalSettingsChangeOnlyWhatIsGiven) {
    // Both switches start as true, so that a field left out of a request can be told from one set
    // to false.
    set_config([](AppConfig& c) {
        c.account.name = "Ada";
        c.account.report_errors = true;
        c.account.backup = true;
        return true;
    });
    // The expected values add up from row to row, so the order matters. The third row turns
    // report_errors off; the fourth does not mention it and still expects false. A name of blanks
    // alone is ignored, while "  Ann  " is saved as "Ann".
    struct Case {
        json body;
        std::string name;
        bool report_errors;
        bool backup;
    };
    const Case cases[] = {
        {json::object(), "Ada", true, true},
        {json{{"name", "   "}}, "Ada", true, true},
        {json{{"report_errors", false}}, "Ada", false, true},
        {json{{"name", "  Ann  "}, {"backup", false}}, "Ann", false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.body.dump());
        EXPECT_EQ(post("/api/account/local", c.body), json({{"ok", true}}));
        const AppConfig saved = config();
        EXPECT_EQ(saved.account.name, c.name);
        EXPECT_EQ(saved.account.report_errors, c.report_errors);
        EXPECT_EQ(saved.account.backup, c.backup);
    }
    EXPECT_EQ(call("POST", "/api/account/local", R"({"backup":"yes"})").status, 422);
}

TEST_F(AccountSession, DeleteForgetsTheAccountButKeepsTheFolder) {
    sign_in();
    const std::string folder = current_account_folder(current().app_paths);
    account.answer_once("delete", FakeAccountService::error(401, "Wrong password."));
    EXPECT_EQ(post("/api/account/delete", json{{"password", "nope"}}, 400), json({{"error", "Wrong password."}}));
    // A refused deletion must leave the sign-in as it was, which also lets the second attempt
    // below go out with the same token.
    EXPECT_TRUE(secrets().count("account_token"));

    EXPECT_EQ(post("/api/account/delete", json{{"password", kSessionPassword}}), json({{"ok", true}}));
    EXPECT_EQ(account.last_body("delete"), json({{"password", kSessionPassword}}));
    EXPECT_FALSE(holds_any_account_secret(secrets()));
    const AppConfig c = config();
    // The name stays as a local setting, while the email, the account id, the sharing choice and
    // the wrapped key, which tie the folder to the account, are cleared.
    EXPECT_EQ(c.account.name, "Ada");
    EXPECT_FALSE(c.account.email);
    EXPECT_FALSE(c.account.account_id);
    EXPECT_FALSE(c.account.share_chats);
    EXPECT_FALSE(c.account.wrapped_key);
    for (const AccountEntry& e : read_accounts_index(current().app_paths)) EXPECT_NE(e.id, kAccountId);
    // Unlike a sign-out, which moves to a guest folder, a deletion stays where it is: the
    // account's index entry is gone, so the folder no longer belongs to it.
    EXPECT_EQ(current_account_folder(current().app_paths), folder);
}

}  // namespace
}  // namespace corvane::test
