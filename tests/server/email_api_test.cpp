// The e-mail settings routes through the running node, tested against the test's Dovecot.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "core/config/config_file.hpp"
#include "core/config/secrets.hpp"
#include "core/connectors/mail_fixture.hpp"
#include "server/node_fixture.hpp"
#include "support/edit_config.hpp"
#include "support/free_port.hpp"
#include "support/headless_program.hpp"
#include "support/http_test_client.hpp"

namespace corvane::test {
namespace {

using nlohmann::json;

// Drives the e-mail settings routes and then checks each result where it lands: the route's
// answer, config.toml, secrets.toml or the mailbox itself. The fixture puts one user into the
// test's Dovecot. Each test calls start() itself, so accounts and messages can be laid down before
// the node comes up. Saving links the two files by name: the config holds
// "secret:email_ID_password" and the secrets hold the password under that name. The last test
// leaves this fixture and runs the same save and test calls against a separate program process
// with its own data folder.
class EmailApi : public WithMailWorld<NodeFixture> {
protected:
    void SetUp() override {
        WithMailWorld::SetUp();
        // A skip in the base SetUp returns only from that function, so this one has to stop by
        // itself before it uses world->dovecot.
        if (IsSkipped()) return;
        world->dovecot->add_user("ann@example.test", "secret1");
    }
    // The account as the dialog sends it.
    json account(const std::string& user = "ann@example.test") {
        // smtp_port, auth and label are left out on purpose of the body, which is why the listing
        // further down shows 465, "password" and null for them.
        return json{{"address", user}, {"imap_host", "127.0.0.1"}, {"imap_port", world->dovecot->imap_port()},
                    {"smtp_host", "127.0.0.1"}, {"user", user}, {"password", ""}};
    }
    HttpReply post(const std::string& path, const json& body) { return call("POST", path, body.dump()); }
};

TEST_F(EmailApi, SavingKeepsThePasswordInSecretsOnly) {
    start();
    EXPECT_EQ(json_of(call("GET", "/api/email")), json::array());
    // The id is cleaned before use: "Work Mail!" becomes "work-mail", and that form names both the
    // record and its secret. The password loses its outer spaces, so "  secret1 " is stored as
    // "secret1".
    const HttpReply saved = post("/api/email", {{"id", "Work Mail!"}, {"account", account()}, {"password", "  secret1 "}});
    EXPECT_EQ(saved.body, R"({"id":"work-mail","ok":true})");
    EXPECT_EQ(load_secrets(paths)["email_work-mail_password"], "secret1");
    EXPECT_EQ(load_app_config(paths).email.at("work-mail").password, "secret:email_work-mail_password");
    // Searches the whole text of the file, so the password would be found under any key, not just
    // the account's own.
    EXPECT_EQ(read_file(paths.account_dir / "config.toml").find("secret1"), std::string::npos);

    // "?!" has no character that survives the cleaning, so the id ends up empty and nothing is
    // saved. A body with no account at all is a different failure and gets 422.
    const HttpReply empty = post("/api/email", {{"id", "?!"}, {"account", account()}});
    EXPECT_EQ(empty.status, 400);
    EXPECT_EQ(empty.body, R"({"error":"account id is empty"})");
    EXPECT_EQ(call("POST", "/api/email", R"({"id":"x"})").status, 422);

    // Saved again without a password: the stored one keeps working.
    post("/api/email", {{"id", "work-mail"}, {"account", account()}, {"password", "   "}});
    // Three spaces trim down to nothing and count as no password typed. The id "work-mail" comes
    // through the cleaning unchanged, so this save replaced the first record instead of adding a
    // second.
    EXPECT_EQ(load_secrets(paths)["email_work-mail_password"], "secret1");
    const json listed = json_of(call("GET", "/api/email"));
    ASSERT_EQ(listed.size(), 1u);
    // Compares the whole object, so a password or a secret reference appearing in the listing
    // would fail here.
    EXPECT_EQ(listed[0], (json{{"id", "work-mail"}, {"label", nullptr}, {"address", "ann@example.test"},
                               {"imap_host", "127.0.0.1"}, {"imap_port", world->dovecot->imap_port()},
                               {"smtp_host", "127.0.0.1"}, {"smtp_port", 465}, {"user", "ann@example.test"},
                               {"auth", "password"}, {"enabled", true}, {"display_name", ""}}));

    // Deleting an unknown id also answers ok, so a repeated delete does no harm.
    EXPECT_EQ(call("DELETE", "/api/email/nosuch").body, R"({"ok":true})");
    EXPECT_EQ(call("DELETE", "/api/email/work-mail").body, R"({"ok":true})");
    EXPECT_TRUE(load_app_config(paths).email.empty());
    EXPECT_EQ(load_secrets(paths).count("email_work-mail_password"), 1u);  // stays
}

// A password sent only inside the account record is stored as the typed one: the record keeps the
// reference, secrets.toml the password, and the saved account signs in.
TEST_F(EmailApi, APasswordInsideTheAccountRecordIsStoredToo) {
    start();
    json inside = account();
    inside["password"] = " secret1 ";
    // Nothing is saved under "home" yet, so this sign-in can only use the password inside the
    // record, with its spaces trimmed.
    EXPECT_EQ(post("/api/email/test-settings", {{"id", "home"}, {"account", inside}}).body, R"({"ok":true})");
    EXPECT_EQ(post("/api/email", {{"id", "home"}, {"account", inside}}).status, 200);
    EXPECT_EQ(load_secrets(paths)["email_home_password"], "secret1");
    EXPECT_EQ(load_app_config(paths).email.at("home").password, "secret:email_home_password");
    EXPECT_EQ(read_file(paths.account_dir / "config.toml").find("secret1"), std::string::npos);
    // This route gets only the id, so it has to follow the saved reference to the password in the
    // secrets.
    EXPECT_EQ(json_of(call("POST", "/api/email/home/test"))["ok"], true);

    // A reference inside the record is no password: the stored one stays.
    inside["password"] = "secret:email_home_password";
    post("/api/email", {{"id", "home"}, {"account", inside}});
    // Had the reference been taken for a typed password, the secret would now hold the text
    // "secret:email_home_password" and sign-in would break.
    EXPECT_EQ(load_secrets(paths)["email_home_password"], "secret1");
}

TEST_F(EmailApi, AGoogleSignInOutlivesEditsUntilAPasswordIsTyped) {
    // Written before start(), so the node comes up with an account already signed in through
    // Google.
    edit_config([&](AppConfig& c) {
        EmailAccount a = world->account("ann@example.test", "secret:email_g_google_refresh");
        a.auth = "google";
        c.email["g"] = a;
    });
    start();
    // Neither the null nor the record counts as a typed password. The record sent carries no auth
    // either, so "google" must be carried over from the saved account.
    post("/api/email", {{"id", "g"}, {"account", account()}, {"password", nullptr}});
    EXPECT_EQ(load_app_config(paths).email.at("g").auth, "google");
    EXPECT_EQ(load_app_config(paths).email.at("g").password, "secret:email_g_google_refresh");
    // A typed password switches both fields together: auth goes to "password" and the reference
    // moves from the refresh token to the password's secret.
    post("/api/email", {{"id", "g"}, {"account", account()}, {"password", "secret1"}});
    EXPECT_EQ(load_app_config(paths).email.at("g").auth, "password");
    EXPECT_EQ(load_app_config(paths).email.at("g").password, "secret:email_g_password");
}

TEST_F(EmailApi, TestsListTheInboxAndChangeNothing) {
    for (const char* s : {"One", "Two", "Three"}) world->dovecot->append("ann@example.test", "secret1", "INBOX", mail_text(s));
    start();
    post("/api/email", {{"id", "work"}, {"account", account()}, {"password", "secret1"}});
    const json tested = json_of(call("POST", "/api/email/work/test"));
    EXPECT_EQ(tested["ok"], true);
    ASSERT_EQ(tested["recent"].size(), 3u);
    // The newest message comes first: three were appended in turn, so uid 3, "Three", is at index
    // 0.
    EXPECT_EQ(tested["recent"][0], (json{{"uid", 3}, {"from", "Bob <bob@example.test>"}, {"subject", "Three"},
                                         {"date", "2003-07-01T10:52:37+02:00"}, {"seen", false}}));
    // The id in the path is matched as it stands. "Work" is not cleaned to "work" as it would be
    // on a save.
    EXPECT_EQ(call("POST", "/api/email/Work/test").body, R"({"error":"no such account"})");
    // Asks Dovecot rather than the route, since listing a message over IMAP can mark it as read if
    // it is fetched carelessly.
    EXPECT_FALSE(world->dovecot->is_seen("ann@example.test", "secret1", "INBOX", 3));

    json elsewhere = account();
    elsewhere["imap_host"] = "localhost";
    struct Case {
        json body;
        std::string answer;
    } cases[] = {
        {{{"id", "new"}, {"account", account()}}, R"({"error":"Type the password first."})"},
        {{{"id", "work"}, {"account", account()}}, R"({"ok":true})"},  // the saved password, the same server
        {{{"id", "work"}, {"account", elsewhere}}, R"({"error":"Type the password first."})"},  // another server never gets the saved password
        {{{"id", "new"}, {"account", account()}, {"password", "secret1"}}, R"({"ok":true})"},
        {{{"id", "new"}, {"account", account()}, {"password", "wrong"}},
         R"({"error":"IMAP login failed: No Response: [AUTHENTICATIONFAILED] Authentication failed."})"},
    };
    for (const Case& c : cases) EXPECT_EQ(post("/api/email/test-settings", c.body).body, c.answer) << c.body.dump();
    // The rows for "new" include one that signed in, and even that must leave no account behind.
    EXPECT_EQ(load_app_config(paths).email.count("new"), 0u);
}

// The Test route in the program itself, run as a person runs it: the account is saved and tested
// through the program against a mailbox whose INBOX holds messages, and the program goes on
// serving and ends cleanly.
using EmailProgram = MailFixture;

TEST_F(EmailProgram, TheHeadlessProgramTestsAMailboxWithMessages) {
    const std::string program = HeadlessProgram::program();
    world->dovecot->add_user("ann@example.test", "secret1");
    world->dovecot->append("ann@example.test", "secret1", "INBOX", mail_text("Hello"));
    // Declared before the program object, so it is destroyed after it and the folder outlasts the
    // process using it.
    TempDir dir;
    const AppPaths paths = resolve_data_folder(dir.path());
    const uint16_t port = free_loopback_port();
    // The port must be in the config before the launch, because the expected "listening on" text
    // names it.
    edit_config(paths, [&](AppConfig& c) { c.server = ServerConfig{"127.0.0.1", port, false}; });

    HeadlessProgram running(program, dir.path(), "listening on http://127.0.0.1:" + std::to_string(port));
    ASSERT_TRUE(running.started()) << running.log();
    HttpTestClient client(port);
    const HeaderList json_body = {{"content-type", "application/json"}};
    const json account = {{"address", "ann@example.test"}, {"imap_host", "127.0.0.1"},
                          {"imap_port", world->dovecot->imap_port()}, {"smtp_host", "127.0.0.1"},
                          {"user", "ann@example.test"}, {"password", ""}};
    const HttpReply saved = client.request("POST", "/api/email", json_body,
                                           json{{"id", "work"}, {"account", account}, {"password", "secret1"}}.dump());
    ASSERT_EQ(saved.body, R"({"id":"work","ok":true})");

    HttpReply tested;
    // A program that died while answering shows up as an exception in the client; catching it here
    // prints the program's log with the failure.
    ASSERT_NO_THROW(tested = client.request("POST", "/api/email/work/test")) << running.log();
    ASSERT_EQ(tested.status, 200) << tested.body << running.log();
    // The extra braces around the message make "recent" an array of one object rather than the
    // object itself.
    EXPECT_EQ(json::parse(tested.body),
              (json{{"ok", true},
                    {"recent", {{{"uid", 1}, {"from", "Bob <bob@example.test>"}, {"subject", "Hello"},
                                 {"date", "2003-07-01T10:52:37+02:00"}, {"seen", false}}}}}));
    // Tested again, with a second message: the program is still there and lists both.
    world->dovecot->append("ann@example.test", "secret1", "INBOX", mail_text("Again"));
    HttpReply again;
    ASSERT_NO_THROW(again = client.request("POST", "/api/email/work/test")) << running.log();
    ASSERT_EQ(again.status, 200) << again.body << running.log();
    EXPECT_EQ(json::parse(again.body)["recent"].size(), 2u);
    EXPECT_EQ(running.stop(), 0) << running.log();
}

}  // namespace
}  // namespace corvane::test
