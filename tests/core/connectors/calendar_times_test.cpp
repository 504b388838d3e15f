// Calendar times: local time texts, the times of listed entries, and the agenda text.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "core/connectors/calendar_times.hpp"
#include "support/error_of.hpp"
#include "support/scoped_env.hpp"

namespace corvane {
namespace {

using nlohmann::json;

// Checks the conversions between calendar texts and instants, and the agenda built from the
// results. What a user types is read strictly by parse_local_time, which throws on a text it
// cannot place, while times from servers go through event_time_text and google_event_time, which
// give back the text as it came or an empty one. The fixture sets the zone to Berlin so that
// results do not depend on the machine; a test that needs another zone sets TZ again inside its
// own body.
class CalendarTimes : public ::testing::Test {
protected:
    ScopedEnv zone{"TZ", "Europe/Berlin"};
};

// A text without an offset is local time, so 14:00 is 13:00 UTC in November and 12:00 in July. A
// bare date stands for its local midnight, 23:00 UTC of the evening before. An offset or "Z" in
// the text wins over the local zone.
TEST_F(CalendarTimes, LocalTextsReadAsLocalInstants) {
    struct Case {
        const char* text;
        const char* utc;  // the instant read, in UTC
        bool date_only;
    } cases[] = {
        {"2026-11-21", "2026-11-20T23:00:00+00:00", true},
        {"  2026-11-21 14:00 ", "2026-11-21T13:00:00+00:00", false},
        {"2026-11-21T14:00", "2026-11-21T13:00:00+00:00", false},
        {"2026-11-21 14:00:30", "2026-11-21T13:00:30+00:00", false},
        {"2026-07-01 14:00", "2026-07-01T12:00:00+00:00", false},  // summer time
        {"2026-11-21T09:00:00+01:00", "2026-11-21T08:00:00+00:00", false},
        {"2026-11-21T08:00:00Z", "2026-11-21T08:00:00+00:00", false},
    };
    for (const Case& c : cases) {
        const LocalTime t = parse_local_time(c.text);
        EXPECT_EQ(rfc3339(t.at), c.utc) << c.text;
        EXPECT_EQ(t.date_only, c.date_only) << c.text;
    }
    // Outer spaces are ignored when reading, but the message quotes the text exactly as it was
    // given.
    EXPECT_EQ(test::error_of([] { parse_local_time(" tomorrow "); }),
              "' tomorrow ' is not a date or time the app understands. Write 2026-11-21 for a day, or 2026-11-21 14:00 "
              "for a time.");
    // Clocks go forward from 02:00 to 03:00 on 29 March and back from 03:00 to 02:00 on 25 October.
    EXPECT_EQ(test::error_of([] { parse_local_time("2026-03-29 02:30"); }), "that time does not exist in this time zone");
    // This time occurs twice, not zero times, but it is refused with the same words, as no single
    // instant can be chosen for it.
    EXPECT_EQ(test::error_of([] { parse_local_time("2026-10-25 02:30"); }), "that time does not exist in this time zone");
    // Well formed, yet refused like an unreadable text. The 14 characters compared reach just past
    // the quoted date, to the "i" of "is not a date".
    EXPECT_EQ(test::error_of([] { parse_local_time("9999-12-31"); }).substr(0, 14), "'9999-12-31' i");
}

// Since a date is read as its local midnight, a day that has no midnight cannot be read at all.
TEST_F(CalendarTimes, ADayThatBeginsInAGapDoesNotExist) {
    ScopedEnv havana("TZ", "America/Havana");  // clocks go from 00:00 to 01:00 on 8 March 2026
    EXPECT_EQ(test::error_of([] { parse_local_time("2026-03-08"); }), "that date does not exist in this time zone");
}

// A value ending in "Z" is UTC, and one with a known TZID is converted from that zone: 09:00 in
// New York is 14:00 UTC and 15:00 in Berlin. With an unknown zone or none, the clock time stays as
// written, and seconds are dropped. A time the clocks skip, which parse_local_time refuses, is
// kept here.
TEST_F(CalendarTimes, EntryTimesFromICalendarValues) {
    struct Case {
        const char* parameters;
        const char* value;
        const char* want;
    } cases[] = {
        {"VALUE=DATE", "20261121", "2026-11-21"},
        {"", "20261121T080000Z", "2026-11-21 09:00"},
        {"", "20261121T080000ZZ", "2026-11-21 09:00"},
        {"TZID=America/New_York", "20261121T090000", "2026-11-21 15:00"},
        {"X-A=1;TZID=Nowhere/Else", "20261121T090000", "2026-11-21 09:00"},
        {"", "20261121T090030", "2026-11-21 09:00"},
        {"TZID=Europe/Berlin", "20260329T023000", "2026-03-29 02:30"},  // skipped there: as written
        {"", "2026-11-21T09:00", "2026-11-21T09:00"},
        {"", "2026112\xc3\xa9", "2026112\xc3\xa9"},  // 8 bytes that are not a date: as they came
        {"", "", ""},
    };
    for (const Case& c : cases) EXPECT_EQ(event_time_text(c.parameters, c.value), c.want) << c.value;
}

TEST_F(CalendarTimes, GoogleEventTimes) {
    using Pair = std::pair<std::string, bool>;
    // The pair holds the local text and whether the entry lasts all day. When both fields are
    // there, "date" wins.
    EXPECT_EQ(google_event_time(json{{"date", "2026-03-01"}, {"dateTime", "2026-03-01T10:00:00Z"}}), Pair("2026-03-01", true));
    // A "date" that is not a text is passed over, and the time is used.
    EXPECT_EQ(google_event_time(json{{"date", 5}, {"dateTime", "2025-03-04T09:30:00Z"}}), Pair("2025-03-04 10:30", false));
    // An unreadable time, or JSON that is not an object, gives an empty text and no exception, so
    // one odd event need not spoil a listing.
    EXPECT_EQ(google_event_time(json{{"dateTime", "tomorrow"}}), Pair("", false));
    EXPECT_EQ(google_event_time(json::array({"2026-03-01"})), Pair("", false));
    // Checks both offsets of one zone: 20:30Z less 8 hours is 12:30 in July, while 09:05+01:00 is
    // 08:05Z and, less 9 hours, 23:05 of the day before in January.
    ScopedEnv anchorage("TZ", "America/Anchorage");
    EXPECT_EQ(google_event_time(json{{"dateTime", "2026-07-01T20:30:00Z"}}), Pair("2026-07-01 12:30", false));
    EXPECT_EQ(google_event_time(json{{"dateTime", "2026-01-15T09:05:00+01:00"}}), Pair("2026-01-14 23:05", false));
}

TEST_F(CalendarTimes, TheAgenda) {
    EXPECT_EQ(format_agenda({}), "No entries in that time.");
    // Each entry takes another path for its end: an all-day one shows none, an end on the same day
    // shows its time only, an empty end is left out, and an end on another day is written in full.
    CalendarEntry day{"Home", "Trip", "2026-11-21", "2026-11-22", std::nullopt, std::nullopt, true};
    // The location is present but empty, so its "@" is still printed with nothing after it. The
    // description is cut from 300 characters to 200.
    CalendarEntry timed{"Work", "Standup", "2026-11-21 09:00", "2026-11-21 09:15", "", std::string(300, 'x'), false};
    CalendarEntry open{"Work", "Call", "2026-11-21 10:00", "", "Room 4", std::nullopt, false};
    CalendarEntry dated_end{"Work", "Fair", "2026-11-21 10:00", "2026-11-23", std::nullopt, std::nullopt, false};
    EXPECT_EQ(format_agenda({day, timed, open, dated_end}),
              "2026-11-21 (all day) \u2014 Trip [Home]\n"
              "2026-11-21 09:00 to 09:15 \u2014 Standup @  \u2014 " + std::string(200, 'x') + " [Work]\n"
              "2026-11-21 10:00 \u2014 Call @ Room 4 [Work]\n"
              "2026-11-21 10:00 to 2026-11-23 \u2014 Fair [Work]");
}

}  // namespace
}  // namespace corvane
