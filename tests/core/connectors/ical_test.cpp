// iCalendar text: reading events out of calendar data, TEXT escaping, and the text of a new entry.
#include <gtest/gtest.h>

#include "core/connectors/calendar_times.hpp"
#include "core/connectors/ical.hpp"
#include "support/scoped_env.hpp"

namespace corvane {
namespace {

class ICal : public ::testing::Test {
protected:
    ScopedEnv zone{"TZ", "UTC"};
};

TEST_F(ICal, EventsAreReadWithTheirFirstPropertiesUnfoldedAndUnescaped) {
    const std::string data =
        "END:VEVENT\r\n"  // without a BEGIN: ignored
        "BEGIN:VCALENDAR\r\nBEGIN:VEVENT\r\nDTSTART;VALUE=DATE:20261121\r\nSUMMARY:Team\r\n meeting\r\n"
        "DESCRIPTION:mine\r\nBEGIN:VALARM\r\nDESCRIPTION:alarm\r\nEND:VALARM\r\nLOCATION:\r\nEND:VEVENT\r\n"
        "BEGIN:VEVENT\nDTSTART:20261121T090000Z\nDTEND:20261121T100000Z\nSUMMARY:Team\n  meeting\\, 2\\; x\\nnext\n"
        "BEGIN:VALARM\nDESCRIPTION:alarm only\nEND:VALARM\nEND:VEVENT\n"
        "BEGIN:VEVENT\nSUMMARY:no start\nEND:VEVENT\n"
        "BEGIN:VEVENT\nDTSTART;VALUE=DATE-TIME:20261121T090000Z\nSUMMARY:\nBEGIN:VEVENT\n"  // dropped by the next BEGIN
        "DTSTART:20261122T080000Z\nEND:VEVENT\nEND:VCALENDAR\n";
    const auto entries = parse_vevent(data, "Home");
    ASSERT_EQ(entries.size(), 3u);
    EXPECT_EQ(entries[0], (CalendarEntry{"Home", "Teammeeting", "2026-11-21", "2026-11-21", std::nullopt, "mine", true}));
    EXPECT_EQ(entries[1], (CalendarEntry{"Home", "Team meeting, 2; x\nnext", "2026-11-21 09:00", "2026-11-21 10:00",
                                         std::nullopt, "alarm only", false}));
    EXPECT_EQ(entries[2], (CalendarEntry{"Home", "(no title)", "2026-11-22 08:00", "2026-11-22 08:00", std::nullopt,
                                         std::nullopt, false}));
    EXPECT_TRUE(parse_vevent("not a calendar at all", "Home").empty());
}

TEST_F(ICal, AllDayByValueOrByEightBytes) {
    const auto entries = parse_vevent(
        "BEGIN:VEVENT\nDTSTART:20261121\nSUMMARY:\nEND:VEVENT\n"
        "BEGIN:VEVENT\nDTSTART;VALUE=DATE-TIME:20261121T090000Z\nEND:VEVENT\n",
        "C");
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_TRUE(entries[0].all_day);
    EXPECT_EQ(entries[0].title, "");
    EXPECT_FALSE(entries[1].all_day);
}

TEST_F(ICal, EscapingGoesBothWays) {
    const std::string text = "a;b,c\\d\ne\tf";
    EXPECT_EQ(ical_escape(text), "a\\;b\\,c\\\\d\\ne\tf");
    EXPECT_EQ(ical_unescape(ical_escape(text)), text);
    EXPECT_EQ(ical_unescape("\\N\\x\\"), "\\N\\x\\");
    // No control character but the tab is left to end or begin a line: breaks of any kind read back
    // as one line feed, the rest is dropped.
    const std::string controls("a\rATTENDEE:x\r\nb\x01\x7f\0c", 19);
    EXPECT_EQ(ical_escape(controls), "a\\nATTENDEE:x\\nbc");
    EXPECT_EQ(ical_unescape(ical_escape(controls)), "a\nATTENDEE:x\nbc");
}

TEST_F(ICal, LongLinesFoldAtSeventyFiveOctetsBetweenCharacters) {
    EXPECT_EQ(ical_fold(std::string(75, 'a')), std::string(75, 'a') + "\r\n");
    EXPECT_EQ(ical_fold(std::string(76, 'a')), std::string(75, 'a') + "\r\n a\r\n");
    // "é" is two octets: the cut goes before one that would not fit whole.
    std::string wide = "ab";
    for (int i = 0; i < 80; ++i) wide += "é";
    const std::string folded = ical_fold(wide);
    EXPECT_TRUE(folded.starts_with(wide.substr(0, 74) + "\r\n " + wide.substr(74, 74) + "\r\n ")) << folded;
    std::string unfolded;
    for (size_t pos = 0; pos < folded.size();) {
        const size_t end = folded.find("\r\n", pos);
        unfolded += folded.substr(pos == 0 ? 0 : pos + 1, end - (pos == 0 ? 0 : pos + 1));
        EXPECT_LE(end - pos, 75u);
        pos = end + 2;
    }
    EXPECT_EQ(unfolded, wide);
}

TEST_F(ICal, NewEntriesAndTheQuery) {
    const SysTime start{std::chrono::seconds(1795219200)};  // 2026-11-21 00:00 UTC
    NewEntryText all_day{"Trip, day 1", start, start, true, "", "", "8a1f6a3e-0000-4000-8000-000000000001",
                         SysTime(std::chrono::seconds(1795415400))};
    EXPECT_EQ(new_entry_ical(all_day),
              "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//Corvane//EN\r\nBEGIN:VEVENT\r\n"
              "UID:8a1f6a3e-0000-4000-8000-000000000001\r\nDTSTAMP:20261123T063000Z\r\n"
              "DTSTART;VALUE=DATE:20261121\r\nDTEND;VALUE=DATE:20261122\r\nSUMMARY:Trip\\, day 1\r\n"
              "END:VEVENT\r\nEND:VCALENDAR\r\n");
    // A title may not start a property of its own with a bare CR; long texts fold, and read back whole.
    NewEntryText timed{"Call\rATTENDEE:mailto:eve@example.net", start + std::chrono::hours(9), start + std::chrono::hours(10),
                       false, std::string(500, 'd'), "Room; 4", "u", start};
    const std::string text = new_entry_ical(timed);
    EXPECT_NE(text.find("DTSTART:20261121T090000Z\r\nDTEND:20261121T100000Z\r\n"), std::string::npos);
    EXPECT_NE(text.find("SUMMARY:Call\\nATTENDEE:mailto:eve@example.net\r\n"), std::string::npos) << text;
    EXPECT_NE(text.find("DESCRIPTION:" + std::string(63, 'd') + "\r\n " + std::string(74, 'd') + "\r\n"), std::string::npos);
    EXPECT_NE(text.find("\r\nLOCATION:Room\\; 4\r\n"), std::string::npos);
    for (size_t pos = 0; pos < text.size();) {
        const size_t end = text.find("\r\n", pos);
        ASSERT_NE(end, std::string::npos);
        EXPECT_LE(end - pos, 75u);
        EXPECT_EQ(text.substr(pos, end - pos).find_first_of("\r\n"), std::string::npos);
        pos = end + 2;
    }
    const auto read = parse_vevent(text, "Cal");
    ASSERT_EQ(read.size(), 1u);
    EXPECT_EQ(read[0].title, "Call\nATTENDEE:mailto:eve@example.net");
    EXPECT_EQ(read[0].description, std::string(500, 'd'));
    EXPECT_EQ(read[0].location, "Room; 4");
    EXPECT_EQ(text.find("\r\nATTENDEE"), std::string::npos);
    EXPECT_EQ(calendar_query_body("A", "B"),
              "<?xml version=\"1.0\" encoding=\"utf-8\"?><c:calendar-query xmlns:d=\"DAV:\" "
              "xmlns:c=\"urn:ietf:params:xml:ns:caldav\"><d:prop><c:calendar-data><c:expand start=\"A\" end=\"B\"/>"
              "</c:calendar-data></d:prop><c:filter><c:comp-filter "
              "name=\"VCALENDAR\"><c:comp-filter name=\"VEVENT\"><c:time-range start=\"A\" end=\"B\"/></c:comp-filter>"
              "</c:comp-filter></c:filter></c:calendar-query>");
}

}  // namespace
}  // namespace corvane
