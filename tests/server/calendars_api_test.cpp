// The calendar settings routes and the connection test through the running node, against the test's
// Radicale.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "core/common/files.hpp"
#include "core/config/config_file.hpp"
#include "core/config/secrets.hpp"
#include "core/connectors/ical.hpp"
#include "server/node_fixture.hpp"
#include "support/edit_config.hpp"
#include "support/mail_servers.hpp"
#include "support/scoped_env.hpp"

namespace corvane::test {
namespace {

using nlohmann::json;

// Starts a node and a Radicale server for each test, with one calendar already created for the
// user ann. The tests change settings over HTTP, then compare the replies with what the config and
// secrets files hold afterwards.
class CalendarsApi : public NodeFixture {
protected:
    void SetUp() override {
        NodeFixture::SetUp();
        // A fatal failure here leaves SetUp and makes the test framework skip the test body, so no
        // test runs with an empty work_url.
        ASSERT_TRUE(radicale.ready()) << radicale.why();
        work_url = radicale.make_calendar("ann", "secret1", "work");
    }
    // Builds the account part of a save request. Without a label the key is left out altogether
    // rather than sent as null, and no kind is ever set.
    json caldav(std::optional<std::string> label, std::string url) {
        json a{{"url", url}, {"user", "ann"}};
        if (label) a["label"] = *label;
        return a;
    }
    HttpReply save(const json& body) { return call("POST", "/api/calendars", body.dump()); }
    // A reply without an id yields "(refused)", so a rejected save shows up as a readable mismatch
    // in the comparison.
    std::string saved_id(const json& body) { return json_of(save(body)).value("id", "(refused)"); }

    // Must stay declared before radicale, whose initializer uses it. Members are destroyed in
    // reverse order, so the server object goes before its directory.
    TempDir servers;
    RadicaleServer radicale{servers / "radicale"};
    std::string work_url;
};

TEST_F(CalendarsApi, IdsComeFromLabelsAndPasswordsGoToSecrets) {
    start();
    // The label is lowercased into the id, and a taken id gets the next number: home, home-2,
    // home-3. An unknown posted id such as "nosuch" is not adopted but treated as a new calendar.
    // A missing label, or one with no usable characters like "!!!", falls back to "calendar".
    EXPECT_EQ(saved_id({{"account", caldav("Home", work_url)}, {"password", " secret1 "}}), "home");
    EXPECT_EQ(saved_id({{"account", caldav("Home", work_url)}, {"password", "x"}}), "home-2");
    EXPECT_EQ(saved_id({{"id", "nosuch"}, {"account", caldav("home", work_url)}, {"password", "x"}}), "home-3");
    EXPECT_EQ(saved_id({{"account", caldav(std::nullopt, work_url)}, {"password", "x"}}), "calendar");
    EXPECT_EQ(saved_id({{"account", caldav("!!!", work_url)}, {"password", "x"}}), "calendar-2");
    // The password was posted as " secret1 ", so this also proves that surrounding spaces are
    // trimmed. The config keeps only a reference whose name is built from the id.
    EXPECT_EQ(load_secrets(paths)["calendar_home_password"], "secret1");
    EXPECT_EQ(load_app_config(paths).calendars.at("home").password, "secret:calendar_home_password");

    // An update without a password keeps the stored reference.
    EXPECT_EQ(saved_id({{"id", "home"}, {"account", caldav("Home again", work_url)}, {"password", nullptr}}), "home");
    EXPECT_EQ(load_app_config(paths).calendars.at("home").password, "secret:calendar_home_password");
    // The label changes but the id stays "home", so the secret's name remains valid after a
    // rename.
    EXPECT_EQ(load_app_config(paths).calendars.at("home").label, "Home again");

    // This address is wrong too, yet the missing password is what gets reported, which fixes the
    // order of the two checks.
    EXPECT_EQ(save({{"account", caldav("New", "ftp://x")}}).body, R"({"error":"Type the calendar's password."})");
    EXPECT_EQ(save({{"account", caldav("New", "http://dav.example.test/")}, {"password", "p"}}).body,
              R"({"error":"The address must start with https://."})");
    EXPECT_EQ(load_secrets(paths).count("calendar_new_password"), 0u);  // a refused check files nothing
    EXPECT_EQ(load_app_config(paths).calendars.count("new"), 0u);
    // A Google calendar needs neither; a posted password is dropped.
    EXPECT_EQ(saved_id({{"account", {{"label", "G"}, {"kind", "google"}}}, {"password", "dropped"}}), "g");
    EXPECT_EQ(load_app_config(paths).calendars.at("g").password, "");
    EXPECT_EQ(call("POST", "/api/calendars", R"({"id":"x"})").status, 422);
}

TEST_F(CalendarsApi, ListingShowsWhetherCredentialsAreInPlace) {
    // Written before start(), so the node comes up with both accounts: one holding a literal
    // password, the other a reference to a secret that was never stored.
    edit_config([&](AppConfig& c) {
        CalendarAccount plain;
        plain.url = work_url;
        plain.password = "typed-by-hand";
        c.calendars["plain"] = plain;
        CalendarAccount gone = plain;
        gone.label = "Gone";
        gone.password = "secret:nothing";
        c.calendars["gone"] = gone;
    });
    start();
    save({{"account", caldav("Home", work_url)}, {"password", "secret1"}});
    const json listed = json_of(call("GET", "/api/calendars"));
    EXPECT_EQ(listed["google_ready"], false);
    // Entries come sorted by id (gone, home, plain), not in the order they were added, and the
    // indexes below rely on that.
    ASSERT_EQ(listed["calendars"].size(), 3u);
    // Comparing the whole object means an extra field, such as a password, would fail the test.
    // The dangling reference gives signed_in false.
    EXPECT_EQ(listed["calendars"][0], (json{{"id", "gone"}, {"label", "Gone"}, {"kind", "caldav"}, {"url", work_url},
                                            {"user", ""}, {"calendar", ""}, {"enabled", true}, {"signed_in", false}}));
    EXPECT_EQ(listed["calendars"][1]["signed_in"], true);
    // No label was set for this account, so the listing shows its id instead. Its literal password
    // counts as signed in.
    EXPECT_EQ(listed["calendars"][2]["label"], "plain");
    EXPECT_EQ(listed["calendars"][2]["signed_in"], true);
    EXPECT_EQ(call("GET", "/api/calendars").body.find("typed-by-hand"), std::string::npos);

    // Deleting an unknown id succeeds as well. Deleting a real one removes both the config entry
    // and its secret.
    EXPECT_EQ(call("DELETE", "/api/calendars/nosuch").body, R"({"ok":true})");
    EXPECT_EQ(call("DELETE", "/api/calendars/home").body, R"({"ok":true})");
    EXPECT_EQ(load_app_config(paths).calendars.count("home"), 0u);
    EXPECT_EQ(load_secrets(paths).count("calendar_home_password"), 0u);
}

TEST_F(CalendarsApi, TheTestReadsTheComingWeekOfOneCalendar) {
    start();
    save({{"account", caldav("Home", work_url)}, {"password", "secret1"}});
    save({{"account", caldav("Off", work_url)}, {"password", "secret1"}});
    edit_config([](AppConfig& c) { c.calendars["off"].enabled = false; });
    // The file was edited behind the running node, so it is told to reload before the disabled
    // flag is tested.
    call("POST", "/api/reload");
    EXPECT_EQ(call("POST", "/api/calendars/home/test").body, R"({"ok":true,"count":0,"text":"No entries in that time."})");
    // Ids are matched case-sensitively, and the label "Home" is no substitute for the id "home".
    EXPECT_EQ(call("POST", "/api/calendars/Home/test").body, R"({"error":"no such calendar"})");
    // Home is still enabled here, so this answer shows that only the named calendar is considered.
    EXPECT_EQ(call("POST", "/api/calendars/off/test").body,
              R"({"error":"No calendar is connected yet. Connect one under Settings › Calendar."})");
    // Something in the week: an entry that begins now, in UTC.
    const SysTime soon = now() + std::chrono::hours(1);
    const std::string stamp = ical_utc_stamp(soon);
    // Fatal on failure, since the count of 1 below depends on the entry having been created (201).
    ASSERT_EQ(radicale.put_event(work_url, "ann", "secret1", "e1",
                                 "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//t//EN\r\nBEGIN:VEVENT\r\nUID:e1\r\nDTSTART:" +
                                     stamp + "\r\nSUMMARY:Soon\r\nEND:VEVENT\r\nEND:VCALENDAR\r\n"),
              201);
    const json tested = json_of(call("POST", "/api/calendars/home/test"));
    EXPECT_EQ(tested["count"], 1);
    // Only the title and the bracketed label are matched, because the time in front of them varies
    // with each run.
    EXPECT_NE(tested["text"].get<std::string>().find(" \u2014 Soon [Home]"), std::string::npos) << tested;

    edit_config([&](AppConfig& c) { c.calendars["home"].url = radicale.url() + "/ann/missing/"; });
    call("POST", "/api/reload");
    EXPECT_EQ(json_of(call("POST", "/api/calendars/home/test"))["error"],
              "Home: Home answered 404 to the calendar request. Check that the address is the calendar itself (it "
              "usually ends in a slash).");
    // The address still points at the missing calendar, yet the password error replaces the 404,
    // so the password is looked up before any request is sent. No reload is needed for the node to
    // notice the removed secret.
    Secrets secrets = load_secrets(paths);
    secrets.erase("calendar_home_password");
    save_secrets(secrets, paths);
    EXPECT_EQ(json_of(call("POST", "/api/calendars/home/test"))["error"],
              "Home: The calendar's password is not stored on this computer. Open Settings › Calendar and enter it again.");
}

}  // namespace
}  // namespace corvane::test
