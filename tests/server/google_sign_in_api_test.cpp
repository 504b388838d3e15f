// The Google sign-in routes through the running node against the fake Google: the client, the start
// routes, and the callback's pages.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "core/common/text.hpp"
#include "core/config/config_file.hpp"
#include "core/config/secrets.hpp"
#include "server/node_fixture.hpp"
#include "support/edit_config.hpp"
#include "support/fake_google.hpp"
#include "support/scoped_env.hpp"

namespace corvane::test {
namespace {

using nlohmann::json;

// Takes a mailbox and a calendar through Google sign-in on the running node, with a fake Google
// behind it. A test stores the client, asks a start route for the sign-in URL, reads the state and
// challenge out of it and then plays the browser by calling the callback. The state ties the
// callback to its start, and the challenge ties the code to the verifier the node sends in the
// exchange. Success shows in the page returned, in the account's config and in the secrets.
class GoogleApi : public NodeFixture {
protected:
    void SetUp() override {
        NodeFixture::SetUp();
        // The start routes refuse ids that are not saved, so a mailbox "work" and a calendar
        // "home" must exist first. The mailbox begins with a password reference, which lets a test
        // see it change.
        edit_config([](AppConfig& c) {
            EmailAccount a;
            a.address = a.user = "ann@example.test";
            a.imap_host = a.smtp_host = "imap.example.test";
            a.password = "secret:email_work_password";
            c.email["work"] = a;
            CalendarAccount cal;
            cal.label = "Home";
            cal.url = "https://dav.example.test/";
            c.calendars["home"] = cal;
        });
    }
    // Uses the running node's port, so start() must come first.
    std::string callback_url() { return "http://127.0.0.1:" + std::to_string(node->port()) + "/api/oauth/google/callback"; }
    void configure() {
        EXPECT_EQ(call("POST", "/api/oauth/google/config", R"({"client_id":"  client-1  ","client_secret":"secret-1"})").body,
                  R"({"ok":true})");
    }
    std::map<std::string, std::string> query_of(const std::string& url) {
        std::map<std::string, std::string> out;
        // The values come back decoded, so they compare directly with plain URLs. A repeated name
        // keeps its last value. Without a "?", find gives npos, adding 1 wraps to 0, and the whole
        // string is parsed.
        for (auto& [n, v] : form_pairs(url.substr(url.find('?') + 1))) out[n] = v;
        return out;
    }
    // The callback's page: its title and its message as markup.
    std::pair<std::string, std::string> page(const std::string& query) {
        const HttpReply reply = call("GET", "/api/oauth/google/callback" + query);
        // Refused and cancelled sign-ins also answer 200, so a test has to tell the outcomes apart
        // by title and message.
        EXPECT_EQ(reply.status, 200);
        EXPECT_EQ(reply.header("content-type"), "text/html; charset=utf-8");
        const std::string& b = reply.body;
        // The offsets 4 and 3 are the lengths of the opening tags, so each text starts right
        // behind its tag. It is returned raw, which lets tests check the escaping.
        const size_t h = b.find("<h2>") + 4, p = b.find("<p>") + 3;
        return {b.substr(h, b.find("</h2>") - h), b.substr(p, b.find("</p>") - p)};
    }
    // Must stay above the two variables: members are built in order of declaration, and both take
    // their value from google.url().
    FakeGoogle google;
    ScopedEnv accounts{"MG_GOOGLE_ACCOUNTS_URL", google.url()};
    ScopedEnv token{"MG_GOOGLE_TOKEN_URL", google.url()};
};

TEST_F(GoogleApi, TheClientIsStoredTrimmedAndItsSecretNeverShown) {
    start();
    EXPECT_EQ(json_of(call("GET", "/api/oauth/google/config")),
              (json{{"configured", false}, {"client_id", ""}, {"redirect_uri", callback_url()}}));
    configure();
    EXPECT_EQ(call("POST", "/api/oauth/google/config", R"({"client_id":"client-1","client_secret":null})").body,
              R"({"ok":true})");
    EXPECT_EQ(load_secrets(paths)["google_client_secret"], "secret-1");  // a blank secret keeps the stored one
    const HttpReply shown = call("GET", "/api/oauth/google/config");
    EXPECT_EQ(json_of(shown), (json{{"configured", true}, {"client_id", "client-1"}, {"redirect_uri", callback_url()}}));
    EXPECT_EQ(shown.body.find("secret-1"), std::string::npos);

    // A blank id is treated differently from a blank secret: it clears the stored id, and the
    // client no longer counts as configured.
    call("POST", "/api/oauth/google/config", R"({"client_id":"","client_secret":null})");
    EXPECT_EQ(json_of(call("GET", "/api/oauth/google/config"))["configured"], false);
    // The raw string needs the x delimiter because the message itself contains a closing
    // parenthesis followed by a quote.
    EXPECT_EQ(call("POST", "/api/oauth/google/start", R"({"account":"work"})").body,
              R"x({"error":"Google OAuth client id is not stored (Settings › Email)"})x");
    // The client id is still missing here, yet the answer is about the account, so the account is
    // looked up first.
    EXPECT_EQ(call("POST", "/api/oauth/google/start", R"({"account":"nosuch"})").body,
              R"({"error":"save the account first, then sign in"})");
    EXPECT_EQ(call("POST", "/api/calendars/nosuch/google-start").body, R"({"error":"save the calendar first, then sign in"})");
}

TEST_F(GoogleApi, AMailboxSignsInThroughTheCallback) {
    start();
    configure();
    const std::string url = json_of(call("POST", "/api/oauth/google/start", R"({"account":"work"})"))["url"];
    ASSERT_TRUE(url.starts_with(google.url() + "/o/oauth2/v2/auth?client_id=client-1&redirect_uri=")) << url;
    auto q = query_of(url);
    EXPECT_EQ(q["redirect_uri"], callback_url());
    EXPECT_EQ(q["scope"], "https://mail.google.com/");
    // Registers the code with the challenge from this very URL, so the exchange succeeds only with
    // the matching verifier.
    google.expect_code("code-1", q["code_challenge"], "refresh-work", "ann@example.test");

    EXPECT_EQ(page(""), (std::pair<std::string, std::string>{"Missing code", "Start the sign-in again from Settings › Email."}));
    // A code without a state gets the same page as no code at all, and code-1 remains unspent for
    // the real callback below.
    EXPECT_EQ(page("?code=code-1"), (std::pair<std::string, std::string>{"Missing code", "Start the sign-in again from Settings › Email."}));
    // The error text arrives percent-encoded, is decoded, and must be escaped again before it goes
    // into the page, or the caller's text would become markup.
    EXPECT_EQ(page("?error=%3Cscript%3E&state=" + q["state"]),
              (std::pair<std::string, std::string>{"Sign-in cancelled",
                                                   "Google reported: &lt;script&gt;. You can close this tab."}));
    // The cancel left the state usable.
    EXPECT_EQ(page("?code=code-1&state=" + q["state"]),
              (std::pair<std::string, std::string>{
                  "Signed in", "Mailbox <b>work</b> is connected through Google. You can close this tab and go back to Corvane."}));
    const AppConfig config = load_app_config(paths);
    EXPECT_EQ(config.email.at("work").auth, "google");
    // The reference has moved from email_work_password to the refresh token's secret, in step with
    // auth.
    EXPECT_EQ(config.email.at("work").password, "secret:email_work_google_refresh");
    EXPECT_EQ(load_secrets(paths)["email_work_google_refresh"], "refresh-work");
    // The exchange carried the verifier the challenge was made from (the fake checked it).
    EXPECT_NE(google.server.last_request().body.find("code_verifier="), std::string::npos);
    // The same address again.
    EXPECT_EQ(page("?code=code-1&state=" + q["state"]),
              (std::pair<std::string, std::string>{"Sign-in failed",
                                                   "sign-in state unknown or already used; start again from Settings"}));
}

TEST_F(GoogleApi, ACalendarSignsInAndRefusalsShowAsFailedPages) {
    start();
    configure();
    const std::string url = json_of(call("POST", "/api/calendars/home/google-start"))["url"];
    auto q = query_of(url);
    EXPECT_EQ(q["scope"], "https://www.googleapis.com/auth/calendar");
    // Google refuses the code (none was handed out): the state is used up all the same.
    EXPECT_EQ(page("?code=bad&state=" + q["state"]),
              (std::pair<std::string, std::string>{"Sign-in failed", "Google refused the code: invalid_grant Malformed auth code."}));
    // The refused code spent the first state, so a new start is needed. Its URL has its own state
    // and challenge, and q must be read again before the code is registered.
    q = query_of(json_of(call("POST", "/api/calendars/home/google-start"))["url"]);
    google.expect_code("code-2", q["code_challenge"], "refresh-home", "ann@example.test");
    EXPECT_EQ(page("?code=code-2&state=" + q["state"]).second,
              "Your Google Calendar is connected. You can close this tab and go back to Corvane.");
    // The calendar switches kind where the mailbox switches auth; both then refer to a refresh
    // token in the secrets.
    EXPECT_EQ(load_app_config(paths).calendars.at("home").kind, "google");
    EXPECT_EQ(load_app_config(paths).calendars.at("home").password, "secret:calendar_home_google_refresh");
}

TEST_F(GoogleApi, TheCallbackNeedsNoKeyFromElsewhere) {
    edit_config([](AppConfig& c) { c.server = ServerConfig{"0.0.0.0", 7788, true}; });
    start();
    from_elsewhere();
    // The 401 proves that the guard is demanding a key from this caller. The callback's own
    // "Missing code" page on the next line therefore shows that its path is let through without
    // one.
    EXPECT_EQ(call("GET", "/api/oauth/google/config").status, 401);
    EXPECT_EQ(page("").first, "Missing code");
}

}  // namespace
}  // namespace corvane::test
