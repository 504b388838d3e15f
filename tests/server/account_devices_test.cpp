// The account routes of devices, computers, invitations, two-step sign-in and the account's own
// records, through the running node against the fake account service.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "core/account/service/account_computers.hpp"
#include "core/account/keys/account_keys.hpp"
#include "core/account/service/account_memory.hpp"
#include "core/account/sign_in/sign_in.hpp"
#include "core/config/config_file.hpp"
#include "core/config/paths.hpp"
#include "core/config/secrets.hpp"
#include "core/team/services.hpp"
#include "server/node_fixture.hpp"
#include "support/eventually.hpp"
#include "support/fake_account_service.hpp"
#include "support/scoped_env.hpp"

namespace corvane::test {
namespace {

using nlohmann::json;

// SetUp writes the fake service's address into the config before start(), so the node comes up
// already pointing at it. Each test begins signed out and calls sign_in() itself when it needs a
// token.
class AccountDevices : public NodeFixture {
protected:
    void SetUp() override {
        NodeFixture::SetUp();
        edit_config([this](AppConfig& c) { c.account.service_url = account.service_url(); });
        start();
    }
    // Puts the token straight into the running node's secrets, without going through the login
    // route. The service checks expect this same text after "Bearer ".
    void sign_in() { store_account_token(current()->app_paths, current()->secrets, std::string("tok-1")); }
    HttpReply send(const std::string& method, const std::string& path, const std::string& body = "") {
        return call(method, path, body);
    }
    // Loads the config from the node's paths on each call, so a check sees what the node has saved
    // and not a copy taken earlier.
    AppConfig config() { return load_app_config(current()->app_paths); }

    FakeAccountService account;
};

// One row is a request to the node together with the service call it must turn into. Two tests run
// the table: signed in, where each row must arrive as written, and signed out, where each must be
// refused.
struct PassThrough {
    const char* method;
    const char* path;
    const char* body;  // sent to the node; empty for none
    const char* op;
    json sent;  // what the service must receive
};

// The rows show how the node builds what it sends. A member that is absent or not a string becomes
// "", as with {"note":5}; blanks inside a text are kept; a member the call does not use is
// dropped, as "code" is for totp_begin; a GET sends an empty object. Each GET stands here once,
// since a repeated read could be answered from the cache. The devices read has its own test
// because the node changes that answer.
const std::vector<PassThrough> kPassThrough = {
    {"POST", "/api/account/devices/signout", R"({"node_id":"n-2"})", "device_signout", {{"node_id", "n-2"}}},
    {"POST", "/api/account/nodes/forget", R"({"node_id":"n-3"})", "node_forget", {{"node_id", "n-3"}}},
    {"GET", "/api/account/invites", "", "invite_list", json::object()},
    {"POST", "/api/account/invites", R"({"note":" for Bo "})", "invite_create", {{"note", " for Bo "}}},
    {"POST", "/api/account/invites", "{}", "invite_create", {{"note", ""}}},
    {"POST", "/api/account/invites", R"({"note":5})", "invite_create", {{"note", ""}}},
    {"GET", "/api/account/totp", "", "totp_status", json::object()},
    {"POST", "/api/account/totp/begin", "{}", "totp_begin", {{"password", ""}}},
    {"POST", "/api/account/totp/begin", R"({"password":"pw","code":"1"})", "totp_begin", {{"password", "pw"}}},
    {"POST", "/api/account/totp/confirm", R"({"code":" 123 456 "})", "totp_confirm", {{"code", " 123 456 "}}},
    {"POST", "/api/account/totp/disable", R"({"code":"1","password":"pw"})", "totp_disable",
     {{"code", "1"}, {"password", "pw"}}},
    {"GET", "/api/account/me", "", "me", json::object()},
    {"GET", "/api/account/export", "", "export", json::object()},
    {"GET", "/api/account/nodes", "", "nodes", json::object()},
};

TEST_F(AccountDevices, RoutesPassTheServicesAnswerThrough) {
    sign_in();
    for (const PassThrough& c : kPassThrough) {
        SCOPED_TRACE(std::string(c.method) + " " + c.path + " " + c.body);
        const json answer{{"answered", c.op}, {"nodes", json::array()}};
        account.answer(c.op, 200, answer.dump());
        HttpReply reply = send(c.method, c.path, c.body);
        EXPECT_EQ(reply.status, 200) << reply.body;
        EXPECT_EQ(json::parse(reply.body, nullptr, false), answer);
        // Stops the test if no call arrived, since back() below must not be used on an empty list.
        ASSERT_FALSE(account.calls(c.op).empty());
        EXPECT_EQ(account.last_body(c.op), c.sent);
        EXPECT_EQ(account.calls(c.op).back().header("authorization"), "Bearer tok-1");
    }
}

TEST_F(AccountDevices, RefusalsAnswer400WithTheText) {
    // Signed out: nothing is sent.
    for (const PassThrough& c : kPassThrough) {
        SCOPED_TRACE(c.path);
        HttpReply reply = send(c.method, c.path, c.body);
        EXPECT_EQ(reply.status, 400);
        EXPECT_EQ(json::parse(reply.body, nullptr, false), json({{"error", "Sign in first."}}));
    }
    // The record also covers the node's start in SetUp, so this holds only while a signed-out
    // start asks the service nothing.
    EXPECT_TRUE(account.requests().empty());

    sign_in();
    account.answer("totp_disable", FakeAccountService::error(400, "That code is not right."));
    HttpReply wrong = send("POST", "/api/account/totp/disable", R"({"code":"9","password":"pw"})");
    EXPECT_EQ(wrong.status, 400);
    EXPECT_EQ(json::parse(wrong.body), json({{"error", "That code is not right."}}));

    // Bodies that do not read never reach the service.
    for (const char* path : {"/api/account/devices/rename", "/api/account/devices/signout", "/api/account/nodes/forget"})
        EXPECT_EQ(send("POST", path, R"({"name":"x"})").status, 422) << path;
    // The body above has a name but no node_id, which is why it gets 422 and not the 400 of a
    // refusal.
    EXPECT_TRUE(account.calls("device_rename").empty());
}

TEST_F(AccountDevices, DevicesCarryHowEachWasLastReached) {
    sign_in();
    // Only n-1 gets a noted reach. The node's own note replaces the "stale" the service sent for
    // it, while n-2 gains no "reach" member, and the entries with a numeric id or no object at all
    // come back unchanged.
    current()->account_memory->computers.note_node_reach("n-1", "Desk", "reached directly at 127.0.0.1:9");
    json devices = json::array({json{{"node_id", "n-1"}, {"name", "Desk"}, {"reach", "stale"}},
                                json{{"node_id", "n-2"}, {"name", "Laptop"}},
                                json{{"node_id", 5}},
                                "odd"});
    account.answer("devices", 200, json{{"devices", devices}, {"approve_new", true}}.dump());
    json listed = json_of(send("GET", "/api/account/devices"));
    // The service's answer was already dumped to text above, so this changes only the expected
    // value.
    devices[0]["reach"] = "reached directly at 127.0.0.1:9";
    EXPECT_EQ(listed, json({{"devices", devices}, {"approve_new", true}}));

    // A second read within the cache's life sends nothing.
    EXPECT_EQ(json_of(send("GET", "/api/account/devices")), listed);
    EXPECT_EQ(account.calls("devices").size(), 1u);
    EXPECT_EQ(account.last_body("devices"), json::object());
}

// The loop reads four different calls in turn, twice over. One service call for each shows that
// their answers are held side by side and that a cached read does not push out another. The
// "devices" value that is no list must pass through as it is.
TEST_F(AccountDevices, CachedReadsAndTheCallsThatEmptyTheCache) {
    sign_in();
    account.answer("devices", 200, R"({"devices":"not a list"})");
    for (int i = 0; i < 2; ++i) {
        EXPECT_EQ(json_of(send("GET", "/api/account/devices")), json({{"devices", "not a list"}}));
        send("GET", "/api/account/totp");
        send("GET", "/api/account/invites");
        send("GET", "/api/account/me");
    }
    for (const char* op : {"devices", "totp_status", "invite_list", "me"}) EXPECT_EQ(account.calls(op).size(), 1u) << op;
    // An export is never cached, and like every other signed-in call it empties the cache.
    send("GET", "/api/account/export");
    send("GET", "/api/account/export");
    send("GET", "/api/account/me");
    EXPECT_EQ(account.calls("export").size(), 2u);
    // One call from the loop and one after the exports; without the emptying, the last read would
    // have been answered from the cache and the count would stay at 1.
    EXPECT_EQ(account.calls("me").size(), 2u);

    // Turning two-step sign-in on empties the cache: the next status read is asked anew.
    send("POST", "/api/account/totp/confirm", R"({"code":"123456"})");
    send("GET", "/api/account/totp");
    EXPECT_EQ(account.calls("totp_status").size(), 2u);
}

TEST_F(AccountDevices, RenameKeepsThisComputersNameInStep) {
    sign_in();
    const std::string here = config().node.id;
    const std::string before = config().node.name;
    struct Case {
        std::string node_id;
        std::string name;
        std::string local_name;
    } cases[] = {
        {"someone-else", "Other", before},
        {here, "   ", before},
        {here, "  Study PC  ", "Study PC"},
    };
    // The order of the cases matters: the first two expect the name the node started with, so they
    // must run before the one that changes it. The service receives the name exactly as typed, "
    // Study PC  " with its blanks, while the local config gets the trimmed "Study PC". A name of
    // blanks alone is still passed on but leaves the local name as it was.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.node_id + "/" + c.name);
        account.answer("device_rename", 200, R"({"ok":true})");
        HttpReply reply = send("POST", "/api/account/devices/rename", json{{"node_id", c.node_id}, {"name", c.name}}.dump());
        EXPECT_EQ(reply.status, 200) << reply.body;
        EXPECT_EQ(json::parse(reply.body), json({{"ok", true}}));
        EXPECT_EQ(account.last_body("device_rename"), json({{"node_id", c.node_id}, {"name", c.name}}));
        EXPECT_EQ(config().node.name, c.local_name);
    }
    // A refused rename changes nothing here.
    account.answer("device_rename", FakeAccountService::oops());
    HttpReply refused = send("POST", "/api/account/devices/rename", json{{"node_id", here}, {"name", "Nope"}}.dump());
    EXPECT_EQ(refused.status, 400);
    EXPECT_EQ(json::parse(refused.body), json({{"error", "oops"}}));
    // The name is still the one set by the last case above.
    EXPECT_EQ(config().node.name, "Study PC");
}

// Runs signed out from start to end, and the last check shows that switching another computer's
// models on and off is done without asking the account service. The ids refused first are empty or
// hold a slash or a dot; an accepted id becomes part of the relay path in the provider's address.
TEST_F(AccountDevices, UseModelsOfAnotherComputer) {
    for (const char* id : {"", "a/b", "a.b", "../x"}) {
        HttpReply reply = send("POST", "/api/account/nodes/use-models", json{{"node_id", id}}.dump());
        EXPECT_EQ(reply.status, 400) << id;
        EXPECT_EQ(json::parse(reply.body), json({{"error", "unknown computer"}})) << id;
    }
    EXPECT_FALSE(load_secrets(current()->app_paths).contains("api_key_account"));

    // A blank name falls back to the label "On your computer", and an "on" that is not a boolean
    // counts as on.
    HttpReply on = send("POST", "/api/account/nodes/use-models",
                        R"({"node_id":"3F2A9C1E-7B4D-4000-8000-000000000000","name":"   ","on":"yes"})");
    ASSERT_EQ(on.status, 200) << on.body;
    // The provider's name is "pc-" and the first ten hex digits of the id, in lower case and
    // without dashes: 3F2A9C1E-7B4D… gives 3f2a9c1e and then 7b. The address below keeps the id as
    // it was sent.
    EXPECT_EQ(json::parse(on.body), json({{"ok", true}, {"provider", "pc-3f2a9c1e7b"}}));
    const ProviderConfig p = config().providers.at("pc-3f2a9c1e7b");
    EXPECT_EQ(p.label, "On your computer");
    EXPECT_EQ(p.secret, "api_key_account");
    EXPECT_TRUE(load_secrets(current()->app_paths).contains("api_key_account"));

    // Kept across a restart, its address following the port the node listens on now; an entry of
    // that name in any other form is a leftover and goes.
    const std::string via = "/api/via/3F2A9C1E-7B4D-4000-8000-000000000000/api/serve/v1";
    EXPECT_EQ(p.base_url, "http://127.0.0.1:" + std::to_string(node->port()) + via);
    // The old node is gone before the config is edited, so the next start reads the edited file.
    // The port is asked for again afterwards, as it may differ.
    node.reset();
    edit_config([](AppConfig& c) {
        ProviderConfig leftover = c.providers.at("pc-3f2a9c1e7b");
        leftover.base_url = "http://10.0.0.7:7788/v1";  // no relay path of this node: an older form
        c.providers["pc-othernode"] = leftover;
    });
    start();
    const AppConfig restarted = config();
    ASSERT_TRUE(restarted.providers.contains("pc-3f2a9c1e7b"));
    EXPECT_EQ(restarted.providers.at("pc-3f2a9c1e7b").base_url,
              "http://127.0.0.1:" + std::to_string(node->port()) + via);
    EXPECT_EQ(restarted.providers.at("pc-3f2a9c1e7b").label, "On your computer");
    EXPECT_FALSE(restarted.providers.contains("pc-othernode"));
    // The saved config alone would not show that the provider can be used; the registry of the
    // restarted node must hold it too.
    const std::shared_ptr<const ProviderRegistry> registry = *current()->provider_registry.read_blocking();
    EXPECT_TRUE(registry->contains("pc-3f2a9c1e7b"));

    HttpReply off = send("POST", "/api/account/nodes/use-models",
                         R"({"node_id":"3F2A9C1E-7B4D-4000-8000-000000000000","on":false})");
    EXPECT_EQ(json::parse(off.body), json({{"ok", true}, {"provider", "pc-3f2a9c1e7b"}}));
    EXPECT_FALSE(config().providers.contains("pc-3f2a9c1e7b"));
    EXPECT_TRUE(account.requests().empty());
}

// A sign-in takes in the services the account's other computers shared, once its keys are made.
TEST_F(AccountDevices, SignInTakesInTheSharedServices) {
    // The key comes from the same password and account id that the login below uses, "pw" and
    // "acc-1", so the node can derive it again at sign-in and open the sealed service key. A
    // change to one of them must be made in both places.
    const AccountKey wrap = derive_account_key("pw", "acc-1", kWrapPurpose);
    ProviderConfig shared;
    shared.base_url = "https://api.example.com/v1";
    shared.label = "Cloud";
    save_services({{"cloud", ServiceEntry{.changed = 1, .removed = false, .config = shared,
                                          .key_sealed = seal_data(wrap, "sk-cloud")}}},
                  current()->app_paths.account_dir);
    account.answer("login", 200, json{{"token", "tok-1"}, {"account", {{"id", "acc-1"}, {"name", "Ada"}}}}.dump());
    ScopedEnv service_env{"MG_ACCOUNT_URL", account.service_url()};
    HttpReply reply = send("POST", "/api/account/login", R"({"email":"ada@example.org","password":"pw"})");
    ASSERT_EQ(reply.status, 200) << reply.body;
    // Polls, because the shared services may be taken in after the login has been answered.
    ASSERT_TRUE(eventually([&] { return config().providers.contains("cloud"); }));
    // The shared entry named no secret. The node stores the opened key under the provider's name
    // with "_api_key" added and points the provider at it.
    EXPECT_EQ(config().providers.at("cloud").secret, "cloud_api_key");
    EXPECT_EQ(load_secrets(current()->app_paths).at("cloud_api_key"), "sk-cloud");
}

}  // namespace
}  // namespace corvane::test
