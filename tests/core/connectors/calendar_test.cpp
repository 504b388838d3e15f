// The calendar client: choosing calendars, passwords, and listing and adding entries on the test's
// Radicale and the fake Google, with the failures of each.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "core/common/blocking.hpp"
#include "core/connectors/calendar.hpp"
#include "core/connectors/calendar_tools.hpp"
#include "core/connectors/google_sign_in.hpp"
#include "core/connectors/ical.hpp"
#include "core/tools/tool_state.hpp"
#include "support/error_of.hpp"
#include "support/fake_google.hpp"
#include "support/mail_servers.hpp"
#include "support/run_async.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

namespace corvane {
namespace {

using nlohmann::json;

// Tests the calendar client at two levels: choosing a calendar, finding its password, reading a
// server's answer and judging an address are plain function calls, while listing and adding run
// against servers that the CalendarServers fixture starts. The fixture's list, agenda and add wrap
// the asynchronous calls and share its secrets, worker pool and Google sign-ins; put writes raw
// events to Radicale without going through the client. Accounts built here carry "secret:cal_pw",
// which the fixture's secrets resolve to "secret1", the password its work calendar is made with.
// Expected times are in Berlin time, one hour ahead of UTC in the winter dates used.
CalendarAccount caldav(std::string url, std::optional<std::string> label = std::nullopt) {
    CalendarAccount c;
    c.label = std::move(label);
    c.url = std::move(url);
    c.user = "ann";
    c.password = "secret:cal_pw";
    return c;
}

TEST(CalendarChoice, WhichCalendarsARequestMeans) {
    Calendars calendars;
    calendars["home"] = caldav("https://a.test/", "Home");
    calendars["work"] = caldav("https://b.test/");
    calendars["old"] = caldav("https://c.test/", "Work");
    calendars["old"].enabled = false;
    // Gives the ids in the order the choice returns them, so the checks below cover order as well
    // as membership.
    auto ids = [&](std::string_view which) {
        std::vector<std::string> out;
        for (auto& [id, c] : find_calendar_account(calendars, which)) out.push_back(id);
        return out;
    };
    // An empty request means every enabled calendar; "old" is left out because it is switched off.
    EXPECT_EQ(ids(""), (std::vector<std::string>{"home", "work"}));
    // Case and outer spaces are ignored. "old" is labelled "Work" and would match too, but a
    // disabled calendar is not chosen, so only the id "work" remains.
    EXPECT_EQ(ids("  WORK "), std::vector<std::string>{"work"});
    EXPECT_EQ(ids("home"), std::vector<std::string>{"home"});
    // Naming a disabled calendar fails like an unknown name, yet the message still lists it:
    // "Work" is the label of "old", and "work" is an id shown because that calendar has no label.
    EXPECT_EQ(test::error_of([&] { ids("Old"); }),
              "No calendar is called 'Old'. The calendars connected are: Home, Work, work.");
    // With nothing but a disabled calendar, the empty request is an error and not an empty result.
    Calendars off{{"x", calendars["old"]}};
    EXPECT_EQ(test::error_of([&] { find_calendar_account(off, ""); }),
              "No calendar is connected yet. Connect one under Settings › Calendar.");
    // A password beginning with "secret:" is a reference looked up in the secrets; other text is
    // the password itself. A reference that finds nothing is an error, so the reference text is
    // never sent as a password.
    EXPECT_EQ(calendar_password({{"cal_pw", "pw"}}, "secret:cal_pw"), "pw");
    EXPECT_EQ(calendar_password({}, "plain"), "plain");
    EXPECT_EQ(test::error_of([] { calendar_password({}, "secret:gone"); }),
              "The calendar's password is not stored on this computer. Open Settings › Calendar and enter it again.");
    CalendarAccount g;
    // The id goes into a URL path, so it is trimmed and its "@" becomes %40. An account that names
    // no calendar falls back to "primary".
    g.calendar = " team@group.test ";
    EXPECT_EQ(google_calendar_id(g), "team%40group.test");
    EXPECT_EQ(google_calendar_id(CalendarAccount{}), "primary");
}

// A server may fold a long line inside a character: the bytes are whole again once the fold is
// joined, and only what is still not text then becomes a replacement character.
TEST(CalDavAnswer, TextIsMendedOnlyAfterItsFoldsAreJoined) {
    // The first two cases split a character over a fold: C3, fold, A9 joins to the two bytes of
    // "é", and E2 98, fold, 95 to the three of "☕". In the last, C3 is followed by "x" once
    // joined, so it is still half a character and is replaced, while the "x" stays.
    const struct {
        std::string summary;
        std::string title;
    } cases[] = {
        {"Caf\xC3\r\n \xA9 meeting", "Caf\u00e9 meeting"},
        {"Tea \xE2\x98\r\n\t\x95 time", "Tea \u2615 time"},
        {"Caf\xFF", "Caf\uFFFD"},
        {"Caf\xC3\r\n x", "Caf\uFFFDx"},
    };
    for (const auto& c : cases) {
        // The summary goes in as raw bytes, with its folds already inside, so that the reader has
        // to join them itself.
        const std::string body = "BEGIN:VCALENDAR\r\nBEGIN:VEVENT\r\nSUMMARY:" + c.summary +
                                 "\r\nDTSTART:20260105T090000Z\r\nDTEND:20260105T100000Z\r\nEND:VEVENT\r\n"
                                 "END:VCALENDAR\r\n";
        const auto entries = caldav_answer_entries(body, "Work");
        // Stops here if the count is wrong, since the next line indexes the first entry.
        ASSERT_EQ(entries.size(), 1u) << c.summary;
        EXPECT_EQ(entries[0].title, c.title) << c.summary;
    }
}

TEST(CalendarChoice, AddressesThatMayBeSaved) {
    for (const char* ok : {"https://dav.example.test/cal/", "HTTPS://dav.example.test/", "http://127.0.0.1:5232/ann/w/",
                           "http://127.9.9.9/x", "http://[::1]:5232/", "http://localhost/x"})
        EXPECT_TRUE(calendar_address_allowed(ok)) << ok;
    for (const char* bad : {"http://dav.example.test/", "http://10.0.0.1/", "ftp://x.test/", "dav.example.test", "",
                            "http://127.0.0.1.evil.test/", "https:nohost"})
        EXPECT_FALSE(calendar_address_allowed(bad)) << bad;
}

// Starts a Radicale with one calendar and a fake Google for each test. Members are built in the
// order they are declared and destroyed in reverse, and several depend on an earlier one, so the
// order of the fields matters.
class CalendarServers : public ::testing::Test {
protected:
    void SetUp() override {
        // A fatal failure in SetUp makes gtest skip the test body, so no test runs against a
        // server that did not start.
        ASSERT_TRUE(radicale.ready()) << radicale.why();
        work_url = radicale.make_calendar("ann", "secret1", "work");
    }
    // Keeps the entries alone. When some calendars fail and others answer, the failures are not
    // visible here; agenda shows them. When every chosen calendar fails, the call throws.
    std::vector<CalendarEntry> list(const Calendars& calendars, const std::string& which, const std::string& from,
                                    const std::string& to) {
        return test::run_async(list_calendar_entries(calendars, secrets, which, from, to, blocking, google)).entries;
    }
    // What the agent's calendar_events tool answers.
    std::string agenda(const Calendars& calendars, const std::string& from, const std::string& to) {
        // The tool takes accounts, secrets and sign-ins from its context, so they are the same
        // ones that list passes directly.
        BuiltinContext context;
        context.calendar_accounts = calendars;
        context.secrets = secrets;
        context.google = google;
        return test::run_async(run_calendar_tool("calendar_events", json{{"from", from}, {"to", to}}, context, blocking));
    }
    // The requests below are filled by position: title, start, end, description, location,
    // calendar. An empty text means the field was not given.
    std::string add(const Calendars& calendars, EntryRequest request) {
        return test::run_async(add_calendar_entry(std::move(request), calendars, secrets, blocking, google));
    }
    // Each line in `lines` must end in CRLF, because END:VEVENT is appended straight after it. The
    // ASSERT leaves this helper only; a test that calls it goes on and is still marked as failed.
    void put(const std::string& uid, const std::string& lines) {
        ASSERT_EQ(radicale.put_event(work_url, "ann", "secret1", uid,
                                     "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//test//EN\r\nBEGIN:VEVENT\r\nUID:" + uid +
                                         "\r\n" + lines + "END:VEVENT\r\nEND:VCALENDAR\r\n"),
                  201);
    }

    // Fixes the local zone, so that 09:00Z in November is 10:00 on any machine.
    ScopedEnv zone{"TZ", "Europe/Berlin"};
    TempDir dir;
    // Declared after `dir`, so the server is gone before its directory is.
    test::RadicaleServer radicale{dir / "radicale"};
    test::FakeGoogle fake_google;
    // Both addresses come from the running fake, which therefore has to be declared above them.
    ScopedEnv api{"MG_GOOGLE_API_URL", fake_google.url()};
    ScopedEnv token{"MG_GOOGLE_TOKEN_URL", fake_google.url()};
    std::string work_url;
    // One set serves both kinds of calendar: the first is the CalDAV password, the others are the
    // refresh token of the calendar "g" and the OAuth client needed to trade it for an access
    // token.
    Secrets secrets{{"cal_pw", "secret1"},
                    {"calendar_g_google_refresh", "refresh-g"},
                    {"google_client_id", "client-1"},
                    {"google_client_secret", "secret-1"}};
    BlockingPool blocking{2};
    std::shared_ptr<GoogleSignIns> google = std::make_shared<GoogleSignIns>();
};

TEST_F(CalendarServers, CalDavEntriesOfASpanSortedByStart) {
    put("e1", "DTSTART:20261121T090000Z\r\nDTEND:20261121T100000Z\r\nSUMMARY:Standup & plan\r\nLOCATION:\r\n");
    put("e2", "DTSTART;VALUE=DATE:20261121\r\nDTEND;VALUE=DATE:20261122\r\nSUMMARY:Trip\r\n");
    put("e3", "DTSTART:20261122T090000Z\r\nSUMMARY:Next day\r\n");
    const Calendars calendars{{"work", caldav(work_url, "Work")}};
    // A date as the end includes that whole day: e1 and e2 fall on the 21st, and e3 on the 22nd
    // stays out.
    const auto day = list(calendars, "", "2026-11-21", "2026-11-21");
    ASSERT_EQ(day.size(), 2u);
    // The all-day entry comes first, as its day starts before 10:00. Its end stays the day after
    // the last one, as iCalendar writes it.
    EXPECT_EQ(day[0], (CalendarEntry{"Work", "Trip", "2026-11-21", "2026-11-22", std::nullopt, std::nullopt, true}));
    EXPECT_EQ(day[1].title, "Standup & plan");
    EXPECT_EQ(day[1].start, "2026-11-21 10:00");
    // An empty LOCATION line counts as no location.
    EXPECT_FALSE(day[1].location.has_value());
    // A timed end stops at its minute.
    EXPECT_EQ(list(calendars, "", "2026-11-22 02:00", "2026-11-22 09:00").size(), 0u);
    // e3 starts at 09:00Z, which is 10:00 in Berlin: a span ending at 09:00 misses it and one
    // ending at 11:00 takes it in, although it has no DTEND.
    EXPECT_EQ(list(calendars, "", "2026-11-22 02:00", "2026-11-22 11:00").size(), 1u);
}

TEST_F(CalendarServers, CalDavAddsEntriesThatListBack) {
    // The new entry's address is built from the calendar's, so the missing slash has to be
    // supplied or the entry would land beside the calendar.
    const Calendars calendars{{"work", caldav(work_url.substr(0, work_url.size() - 1), "Work")}};  // no final "/"
    // A timed entry without an end lasts one hour, 09:00 to 10:00. The answer leaves out the date
    // of an end on the same day.
    EXPECT_EQ(add(calendars, {"Planning; v2", "2026-11-21 09:00", "", "Notes\nmore", "Room 4", ""}),
              "Added 'Planning; v2' to Work: 2026-11-21 09:00 to 10:00.");
    // A start without a time makes an all-day entry. It lists back below with the end 2026-11-24,
    // the day after its only day.
    EXPECT_EQ(add(calendars, {"Holiday", "2026-11-23", "", "", "", "work"}), "Added 'Holiday' to Work: 2026-11-23.");
    const auto entries = list(calendars, "", "2026-11-21", "2026-11-23");
    ASSERT_EQ(entries.size(), 2u);
    // The semicolon and the line break have a meaning of their own in iCalendar, so getting them
    // back unchanged shows that writing and reading agree on the escapes.
    EXPECT_EQ(entries[0], (CalendarEntry{"Work", "Planning; v2", "2026-11-21 09:00", "2026-11-21 10:00", "Room 4",
                                         "Notes\nmore", false}));
    EXPECT_EQ(entries[1], (CalendarEntry{"Work", "Holiday", "2026-11-23", "2026-11-24", std::nullopt, std::nullopt, true}));

    // The title is checked before the times: "tomorrow" is no readable start either, but the title
    // is what gets reported.
    EXPECT_EQ(test::error_of([&] { add(calendars, {"  ", "tomorrow", "", "", "", ""}); }), "The entry needs a title.");
    // One minute before the start is refused, while an end equal to the start is accepted below as
    // an entry without length.
    EXPECT_EQ(test::error_of([&] { add(calendars, {"x", "2026-11-21 09:00", "2026-11-21 08:59", "", "", ""}); }),
              "The end is before the start.");
    EXPECT_EQ(add(calendars, {"Instant", "2026-11-21 09:00", "2026-11-21 09:00", "", "", ""}),
              "Added 'Instant' to Work: 2026-11-21 09:00 to 09:00.");

    // A title's bare CR starts no property of its own, and a long text of wide characters comes back whole.
    std::string notes;
    // One round is 17 characters but 20 bytes, so the notes reach 800 bytes. That is far over
    // iCalendar's 75 bytes a line, and the text has to survive many folds as well as escaped
    // commas and semicolons.
    for (int i = 0; i < 40; ++i) notes += "Grüße, ünd mehr; ";
    add(calendars, {"Call\rATTENDEE:mailto:eve@example.net", "2026-11-25 09:00", "", notes, "", ""});
    // Nothing else was added on the 25th, so a single entry is expected. The CR comes back as a
    // line break inside the title.
    const auto injected = list(calendars, "", "2026-11-25", "2026-11-25");
    ASSERT_EQ(injected.size(), 1u);
    EXPECT_EQ(injected[0].title, "Call\nATTENDEE:mailto:eve@example.net");
    EXPECT_EQ(injected[0].description, notes);
}

TEST_F(CalendarServers, CalDavFailuresNameTheCalendar) {
    // The server and the user are right but no calendar exists at this path, which gives a 404 and
    // not a refused sign-in.
    Calendars calendars{{"home", caldav(radicale.url() + "/ann/nothing-here/", "Home")}};
    EXPECT_EQ(test::error_of([&] { list(calendars, "", "2026-11-21", "2026-11-21"); }),
              "Home: Home answered 404 to the calendar request. Check that the address is the calendar itself (it "
              "usually ends in a slash).");
    calendars["home"].url = work_url;
    // Has no "secret:" in front, so it is sent as it stands.
    calendars["home"].password = "wrong";
    EXPECT_EQ(test::error_of([&] { list(calendars, "", "2026-11-21", "2026-11-21"); }),
              "Home: Home refused the user name or password.");
    // Listing puts the calendar's name before each failure because several may fail at once;
    // adding concerns one calendar and passes the message on without it.
    EXPECT_EQ(test::error_of([&] { add(calendars, {"x", "2026-11-21", "", "", "", ""}); }),
              "Home refused the user name or password.");
    // Two calendars, one that nothing answers for: the other's entries come, and the agent is told
    // which calendar is missing and why.
    put("e1", "DTSTART:20261121T090000Z\r\nSUMMARY:Kept\r\n");
    calendars["home"] = caldav(work_url, "Home");
    calendars["gone"] = caldav("http://127.0.0.1:9/cal/", "Gone");
    // One calendar that answers is enough for the listing to succeed.
    EXPECT_EQ(list(calendars, "", "2026-11-21", "2026-11-21").size(), 1u);
    // The event has no DTEND, so its end is shown equal to its start.
    EXPECT_EQ(agenda(calendars, "2026-11-21", "2026-11-21"),
              "2026-11-21 10:00 to 10:00 \u2014 Kept [Home]\nCould not read Gone: Gone could not be reached at "
              "http://127.0.0.1:9/cal/: nothing answered at that address. Check the address and that this computer is "
              "online.");
    // Now no calendar answers, so the listing throws, with both failures joined in one message.
    calendars.erase("home");
    calendars["gone2"] = caldav("http://127.0.0.1:9/other/", "Gone2");
    EXPECT_EQ(test::error_of([&] { list(calendars, "", "2026-11-21", "2026-11-21"); }),
              "Gone: Gone could not be reached at http://127.0.0.1:9/cal/: nothing answered at that address. Check the "
              "address and that this computer is online. Gone2: Gone2 could not be reached at http://127.0.0.1:9/other/: "
              "nothing answered at that address. Check the address and that this computer is online.");
    // The request names no calendar and two are enabled, so it is refused at the choice; that
    // neither can be reached does not come up.
    EXPECT_EQ(test::error_of([&] { add(calendars, {"x", "2026-11-21", "", "", "", ""}); }),
              "Say which calendar: Gone, Gone2.");
}

TEST_F(CalendarServers, GoogleCalendarsListAndAdd) {
    // The fake must know the refresh token held in the secrets, or no access token would be given
    // for the calls below.
    fake_google.add_refresh_token("refresh-g", "ann@example.test");
    // The timed event is stored first and the all-day one second, the reverse of the order
    // expected from the listing. The second has no summary, to bring out the "(no title)" text.
    fake_google.add_calendar("primary", json::array({
        {{"summary", "Dentist"}, {"start", {{"dateTime", "2025-03-04T09:30:00Z"}}}, {"end", {{"dateTime", "2025-03-04T10:00:00Z"}}},
         {"location", ""}},
        {{"start", {{"date", "2025-03-04"}}}, {"end", {{"date", "2025-03-05"}}}},
    }));
    // Neither address nor calendar id is set: the kind selects Google, and the empty id means
    // "primary". The password refers to the refresh token.
    CalendarAccount g;
    g.label = "Google";
    g.kind = "google";
    g.password = "secret:calendar_g_google_refresh";
    const Calendars calendars{{"g", g}};
    const auto entries = list(calendars, "", "2025-03-04", "2025-03-04");
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[0], (CalendarEntry{"Google", "(no title)", "2025-03-04", "2025-03-05", std::nullopt, std::nullopt, true}));
    // 09:30Z is 10:30 in Berlin. Unlike in the CalDAV test, an empty location is kept as an empty
    // text.
    EXPECT_EQ(entries[1], (CalendarEntry{"Google", "Dentist", "2025-03-04 10:30", "2025-03-04 11:00", "", std::nullopt, false}));
    // Has to be read before anything is added, since that would replace the last request.
    const auto asked = fake_google.server.last_request();
    // The asked day runs from its local midnight to the next one, both with the +01:00 offset; the
    // "+" must be encoded as %2B, since a bare one can be read as a space in a query.
    EXPECT_EQ(asked.target,
              "/calendar/v3/calendars/primary/events?singleEvents=true&orderBy=startTime&maxResults=250&timeMin=2025-03-"
              "04T00%3A00%3A00%2B01%3A00&timeMax=2025-03-05T00%3A00%3A00%2B01%3A00");

    EXPECT_EQ(add(calendars, {"Lunch", "2025-03-05 12:00", "2025-03-05 13:30", "", "Cafe", ""}),
              "Added 'Lunch' to Google: 2025-03-05 12:00 to 13:30.");
    EXPECT_EQ(add(calendars, {"Away", "2025-03-06", "", "Off", "", ""}), "Added 'Away' to Google: 2025-03-06.");
    // Compares the bodies sent. Fields left empty are absent, not sent as empty texts; local times
    // carry their offset, and the all-day entry of the 6th ends on the 7th.
    const auto inserted = fake_google.inserted("primary");
    ASSERT_EQ(inserted.size(), 2u);
    EXPECT_EQ(inserted[0], (json{{"end", {{"dateTime", "2025-03-05T13:30:00+01:00"}}},
                                 {"location", "Cafe"},
                                 {"start", {{"dateTime", "2025-03-05T12:00:00+01:00"}}},
                                 {"summary", "Lunch"}}));
    EXPECT_EQ(inserted[1], (json{{"description", "Off"},
                                 {"end", {{"date", "2025-03-07"}}},
                                 {"start", {{"date", "2025-03-06"}}},
                                 {"summary", "Away"}}));
}

TEST_F(CalendarServers, GoogleRefusalsCarryTheirMessage) {
    fake_google.add_refresh_token("refresh-g", "ann@example.test");
    // Replies set here stand in for the fake's own calendar, so none is added in this test.
    fake_google.server.on("GET", "/calendar/v3/calendars/primary/events",
                          test::FakeReply::json(403, R"({"error":{"message":"Forbidden"}})"));
    fake_google.server.on("POST", "/calendar/v3/calendars/primary/events", test::FakeReply::text(500, "oops"));
    // Without a label the account goes by its id, hence the "g" in the messages.
    CalendarAccount g;
    g.kind = "google";
    g.password = "secret:calendar_g_google_refresh";
    const Calendars calendars{{"g", g}};
    EXPECT_EQ(test::error_of([&] { list(calendars, "", "2025-03-04", "2025-03-04"); }), "g: Google answered 403 for g: Forbidden");
    // The body "oops" is not JSON and holds no message to quote, so a fixed text takes its place.
    EXPECT_EQ(test::error_of([&] { add(calendars, {"x", "2025-03-04", "", "", "", ""}); }),
              "Google answered 500 for g: no reason given");
    // The missing password belongs to one calendar, so in a listing it is reported under that
    // calendar's name like a refusal by the server.
    Calendars unsigned_in{{"g", g}};
    unsigned_in["g"].password = "secret:nothing";
    EXPECT_EQ(test::error_of([&] { list(unsigned_in, "", "2025-03-04", "2025-03-04"); }),
              "g: The calendar's password is not stored on this computer. Open Settings › Calendar and enter it again.");
}

}  // namespace
}  // namespace corvane
