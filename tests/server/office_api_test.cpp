// The VR office routes through a running node: the settings with the line key and the agents' lines,
// and the access and waiting-list answers against a local stand-in for the account service.
#include <gtest/gtest.h>

#include <future>

#include <nlohmann/json.hpp>

#include "core/config/config_file.hpp"
#include "core/config/secrets.hpp"
#include "core/office/office.hpp"
#include "core/team/agents.hpp"
#include "server/node_fixture.hpp"
#include "support/eventually.hpp"
#include "support/fake_account_service.hpp"
#include "support/fake_office.hpp"
#include "support/scoped_env.hpp"

namespace corvane::test {
namespace {

using nlohmann::json;

// Fixture for the office routes. Tests put agents, secrets and canned account answers in place
// first and then call start(), so the node comes up with that state already there.
class OfficeRoutes : public NodeFixture {
protected:
    void SetUp() override {
        NodeFixture::SetUp();
        // The node id matters for the agents' `elsewhere` flag: an agent whose home is
        // "node-there" is reported as elsewhere, while one with no home set counts as belonging
        // here.
        edit_config([this](AppConfig& c) {
            c.account.service_url = account.service_url();
            c.node.id = "node-here";
        });
    }
    // Checks for status 200 and parses with exceptions turned off, so a body that is not JSON
    // becomes a discarded value that fails the caller's comparison instead of throwing here.
    json get(const std::string& target) {
        HttpReply reply = call("GET", target);
        EXPECT_EQ(reply.status, 200) << target << ": " << reply.body;
        return json::parse(reply.body, nullptr, false);
    }
    // Returns the reply unparsed and unchecked, because many callers expect a 400 or 422.
    HttpReply post(const std::string& target, const std::string& body) { return call("POST", target, body); }
    // Adds the token to whatever secrets are already stored, since save_secrets is given the whole
    // map. Tests that need an account call it before start().
    void sign_in() {
        Secrets secrets = load_secrets(paths);
        secrets["account_token"] = "tok-1";
        save_secrets(secrets, paths);
    }
    // Reads the secrets from disk on each call, so it shows what a request really saved rather
    // than what the node reports. A missing entry gives nullopt, which differs from an empty key.
    std::optional<std::string> stored_key() {
        const Secrets secrets = load_secrets(paths);
        auto it = secrets.find("office_line_key");
        return it == secrets.end() ? std::nullopt : std::optional<std::string>(it->second);
    }

    // Must stay above service_env, whose initializer asks it for its URL; members are built in
    // declaration order. Both exist before SetUp runs, which uses the same URL for the config.
    FakeAccountService account;
    ScopedEnv service_env{"MG_ACCOUNT_URL", account.service_url()};
};

TEST_F(OfficeRoutes, SettingsShowTheAgentsAndTheirLines) {
    AgentSpec ava;
    ava.name = "Ava";
    ava.office = "Ava";
    create_agent(paths, "ava", ava, std::string());
    AgentSpec bo;
    bo.name = "Bo";
    bo.home = "node-there";
    create_agent(paths, "bo", bo, std::string());
    start();
    json answer = get("/api/office");
    // The whole answer is compared, so an extra or missing member fails. Key order does not
    // matter, but the order of the agents does, and each nullptr demands a member that is present
    // and null.
    EXPECT_EQ(answer, json({{"agents",
                             {{{"elsewhere", false}, {"line", nullptr}, {"name", "Ava"}, {"office", "Ava"}, {"slug", "ava"}},
                              {{"elsewhere", true}, {"line", nullptr}, {"name", "Bo"}, {"office", nullptr}, {"slug", "bo"}}}},
                            {"config", {{"address", "http://localhost:8080"}, {"enabled", false}}},
                            {"files_root", nullptr},
                            {"key_set", false},
                            {"local", true}}));
    // The link is disabled here, so the line state is written straight into the node's shared
    // state to show that the route reports it.
    set_line_state(*current()->office_state, "ava", "ava", "online", "On the office line");
    {
        // The inner block ends the lock before the next GET, so a handler that takes the same
        // mutex is not held up by the test.
        std::lock_guard lock(current()->office_state->files_root_mutex);
        current()->office_state->files_root = "/srv/office";
    }
    answer = get("/api/office");
    EXPECT_EQ(answer["files_root"], "/srv/office");
    EXPECT_EQ(answer["agents"][0]["line"]["state"], "online");
    EXPECT_EQ(answer["agents"][0]["line"]["detail"], "On the office line");
    EXPECT_EQ(answer["agents"][0]["line"]["name"], "ava");
    EXPECT_TRUE(answer["agents"][0]["line"]["since"].get<std::string>().ends_with("+00:00"));

    // An unreadable secrets.toml still answers, without a key.
    fs::remove(paths.account_dir / "secrets.toml");
    // A directory in the file's place cannot be read as a file whatever user runs the test, which
    // permission bits would not ensure. The file has to go first because create_directory does not
    // replace one.
    fs::create_directory(paths.account_dir / "secrets.toml");
    EXPECT_EQ(get("/api/office")["key_set"], false);
}

TEST_F(OfficeRoutes, TheRunningNodeHoldsALineAndShowsIt) {
    FakeOffice office;
    office.hello_answer(200, {{"caps", {{"files_root", "/srv/office"}}}});
    AgentSpec ava;
    ava.name = "Ava";
    ava.office = "Ava";
    create_agent(paths, "ava", ava, std::string());
    start();
    // The link is switched on after start(), so the running node has to take up the new address
    // without a restart.
    EXPECT_EQ(post("/api/office", json{{"config", {{"address", office.url()}, {"enabled", true}}}}.dump()).status, 200);
    // The line comes up in the background, hence the polling. The is_object test must come first:
    // the line is null until it has a state, and looking up a key in a const null value throws.
    ASSERT_TRUE(eventually([&] { const json line = get("/api/office")["agents"][0]["line"];
        return line.is_object() && line["state"] == "online"; },
                           std::chrono::seconds(15)));
    const json answer = get("/api/office");
    EXPECT_EQ(answer["files_root"], "/srv/office");
    EXPECT_EQ(answer["agents"][0]["line"]["detail"], "On the office line");
    // The hello carries the slug "ava", not the agent's name or office, which are both "Ava".
    EXPECT_EQ(office.hellos().at(0)["agent"], "ava");

    // Switched off, the line stops within a cycle and its state goes.
    EXPECT_EQ(post("/api/office", json{{"config", {{"address", office.url()}, {"enabled", false}}}}.dump()).status, 200);
    EXPECT_TRUE(eventually([&] { return get("/api/office")["agents"][0]["line"].is_null(); }, std::chrono::seconds(15)));
}

TEST_F(OfficeRoutes, SavingTheLinkAndTheKey) {
    start();
    const std::string bad = R"({"error":"the office address starts with http:// or https://, for example http://localhost:8080"})";
    // Covers a missing scheme, an empty address, blanks only and a wrong scheme. Each request also
    // carries a key, so the check on stored_key() further down proves that a refused address saves
    // no key either.
    for (const char* address : {"localhost:8080", "", "   ", "ftp://x"}) {
        const HttpReply reply = post("/api/office", json{{"config", {{"address", address}, {"enabled", true}}}, {"key", "k"}}.dump());
        EXPECT_EQ(reply.status, 400) << address;
        EXPECT_EQ(reply.body, bad) << address;
    }
    // An address with a user part names one computer to the person and another to the line.
    const HttpReply user_part =
        post("/api/office", json{{"config", {{"address", "http://localhost:1@192.168.1.5:8080"}, {"enabled", true}}},
                                 {"key", "k"}}.dump());
    // In URL syntax `localhost:1` before the @ is a user and password, and the host is
    // 192.168.1.5.
    EXPECT_EQ(user_part.status, 400);
    // The raw string needs the delimiter x because the message itself contains `)"`, which would
    // end a plain one early.
    EXPECT_EQ(user_part.body, R"x({"error":"not a valid address: http://localhost:1@192.168.1.5:8080 (a user name or password is not accepted)"})x");
    EXPECT_EQ(stored_key(), std::nullopt);
    EXPECT_FALSE(load_app_config(paths).office.enabled);

    HttpReply reply = post("/api/office", json{{"config", {{"address", "  http://localhost:8080/// "}, {"enabled", true}}},
                                               {"key", "  k-1 "}}.dump());
    EXPECT_EQ(reply.status, 200) << reply.body;
    EXPECT_EQ(reply.body, R"({"ok":true})");
    // Blanks around the address and all three trailing slashes are gone, and the key is trimmed
    // the same way. The extra parentheses keep the macro from splitting the braces at the comma.
    EXPECT_EQ(load_app_config(paths).office, (OfficeConfig{"http://localhost:8080", true}));
    EXPECT_EQ(stored_key(), "k-1");
    EXPECT_EQ(get("/api/office")["key_set"], true);
    EXPECT_EQ(get("/api/office")["config"]["enabled"], true);

    // A blank key keeps the stored one; clear_key removes it whatever key says.
    post("/api/office", json{{"config", {{"address", "https://office.example.net"}, {"enabled", false}}}, {"key", "   "}}.dump());
    EXPECT_EQ(stored_key(), "k-1");
    // `local` follows the address, not the switch: it was true for localhost with the link
    // disabled, and is false for this host.
    EXPECT_EQ(get("/api/office")["local"], false);
    post("/api/office", json{{"config", {{"address", "https://office.example.net"}, {"enabled", false}}}, {"key", "k-2"},
                             {"clear_key", true}}.dump());
    EXPECT_EQ(stored_key(), std::nullopt);
    EXPECT_EQ(get("/api/office")["key_set"], false);

    // A member left out of the link keeps the stored setting; the array form may leave the key off
    // its end.
    post("/api/office", json{{"config", {{"address", "https://office.example.net"}, {"enabled", true}}}}.dump());
    EXPECT_EQ(post("/api/office", json{{"config", {{"address", "http://localhost:9090"}}}}.dump()).status, 200);
    EXPECT_EQ(load_app_config(paths).office, (OfficeConfig{"http://localhost:9090", true}));
    EXPECT_EQ(post("/api/office", R"({"config":{"enabled":false}})").status, 200);
    EXPECT_EQ(load_app_config(paths).office, (OfficeConfig{"http://localhost:9090", false}));
    // In the array form the position decides: first the link, then the key.
    reply = post("/api/office", R"([{"address":"http://localhost:8080","enabled":true}])");
    EXPECT_EQ(reply.status, 200) << reply.body;
    EXPECT_EQ(load_app_config(paths).office, (OfficeConfig{"http://localhost:8080", true}));
    // Merging works inside the array form too: only `enabled` is sent, so the address from the
    // previous request stays.
    EXPECT_EQ(post("/api/office", R"([{"enabled":false}, "k-3"])").status, 200);
    EXPECT_EQ(stored_key(), "k-3");
    EXPECT_EQ(load_app_config(paths).office, (OfficeConfig{"http://localhost:8080", false}));

    // In turn: no link at all, a clear_key that is not a boolean, and a body that is not JSON.
    // Either refusal status is accepted.
    for (const char* body : {R"({"key":"k"})", R"({"config":{"address":"http://x"},"clear_key":"yes"})", "not json"}) {
        const int status = post("/api/office", body).status;
        EXPECT_TRUE(status == 400 || status == 422) << body << ": " << status;
    }
}

TEST_F(OfficeRoutes, AccessWhenSignedOut) {
    start();
    EXPECT_EQ(call("GET", "/api/office/access").body, R"({"notified":false,"open":false,"owner":false,"signed_in":false})");
    edit_config([](AppConfig& c) { c.office.enabled = true; });
    // The config was edited outside the routes, so the running node is told to reload before the
    // next check relies on it.
    on_node(reload_engine_settings(current(), *node->context()->blocking));
    // Only `open` changes: an enabled link opens the office even with nobody signed in.
    EXPECT_EQ(get("/api/office/access"), json({{"notified", false}, {"open", true}, {"owner", false}, {"signed_in", false}}));
    const HttpReply joined = post("/api/office/notify", "{}");
    EXPECT_EQ(joined.status, 400);
    EXPECT_NE(joined.body.find("\"error\""), std::string::npos);
}

TEST_F(OfficeRoutes, AccessOfAnOwner) {
    sign_in();
    account.answer("me", 200, R"({"account":{"owner":true}})");
    start();
    EXPECT_EQ(get("/api/office/access"), json({{"notified", false}, {"open", true}, {"owner", true}, {"signed_in", true}}));
    // Being an owner already opens the office, with the link still disabled, so the waiting list
    // is not asked about.
    EXPECT_TRUE(account.calls("notify_status").empty());
}

TEST_F(OfficeRoutes, AMeAnswerSlowerThanTheLimitCountsAsNotSignedIn) {
    sign_in();
    edit_config([](AppConfig& c) { c.office.enabled = true; });
    // The service holds its answer (an owner's) until the test has its own: without a limit the
    // access check would never answer.
    std::promise<void> release;
    // A shared future can be copied into the handler and waited on by more than one call.
    std::shared_future<void> released = release.get_future().share();
    account.answer("me", [released](const RecordedRequest&, const json&) {
        released.wait();
        return FakeReply::json(200, R"({"account":{"owner":true}})");
    });
    // Set before start() so that the node runs with the short limit; 20 ms keeps the test quick.
    timings.office_access_read = std::chrono::milliseconds(20);
    start();
    // `open` comes from the enabled link alone. The held answer would have made `owner` true, so
    // false shows that the check gave up waiting.
    EXPECT_EQ(get("/api/office/access"), json({{"notified", false}, {"open", true}, {"owner", false}, {"signed_in", false}}));
    EXPECT_TRUE(account.calls("notify_status").empty());
    // Released only after the checks, so the late answer cannot have influenced them.
    release.set_value();
}

TEST_F(OfficeRoutes, AccessAndTheWaitingListOfAnotherAccount) {
    sign_in();
    // The owner flag is the string "true", not a boolean, so the account counts as signed in but
    // not as an owner, and the waiting list is consulted.
    account.answer("me", 200, R"({"account":{"owner":"true"}})");
    account.answer("notify_status", 200, R"({"features":["other","vr_office"]})");
    account.answer("notify_join", 200, R"({"ok":true,"waiting":3})");
    start();
    EXPECT_EQ(get("/api/office/access"), json({{"notified", true}, {"open", false}, {"owner", false}, {"signed_in", true}}));

    const HttpReply joined = post("/api/office/notify", "{}");
    EXPECT_EQ(joined.status, 200);
    EXPECT_EQ(json::parse(joined.body), json({{"ok", true}, {"waiting", 3}}));
    EXPECT_EQ(post("/api/office/notify", R"({"leave":true})").status, 200);
    const auto asked = account.calls("notify_join");
    ASSERT_EQ(asked.size(), 2u);
    for (size_t i = 0; i < 2; ++i) {
        const json body = json::parse(asked[i].body);
        EXPECT_EQ(body["feature"], "vr_office");
        // An empty body joins, so the first call sends leave as false; the second passes on the
        // true it was given.
        EXPECT_EQ(body["leave"], i == 1);
    }
    EXPECT_EQ(post("/api/office/notify", R"({"leave":"yes"})").status, 422);
    // Still two calls: the request with a leave that is not a boolean was refused before reaching
    // the account service.
    EXPECT_EQ(account.calls("notify_join").size(), 2u);
}

TEST_F(OfficeRoutes, WaitingListShapesThatDoNotCount) {
    sign_in();
    account.answer("me", 200, R"({"account":{"owner":1}})");
    account.answer("notify_status", 200, R"({"features":["VR_OFFICE","vr_office "]})");
    start();
    // The number 1 does not make an owner, and feature names must match exactly: neither the
    // upper-case one nor the one with a trailing blank counts as notified.
    EXPECT_EQ(get("/api/office/access"), json({{"notified", false}, {"open", false}, {"owner", false}, {"signed_in", true}}));
}

}  // namespace
}  // namespace corvane::test
