// The iCalendar and CalDAV texts of the calendar client: the query for the events of a span, the
// events read out of a server's answer, the text of a new entry, TEXT escaping both ways and UTC
// stamps. Only events (VEVENT) and their start, end, summary, location and description are read;
// everything else is passed over.
#pragma once
#include <string>
#include <string_view>
#include <vector>

#include "core/common/times.hpp"
#include "core/connectors/calendar_times.hpp"

namespace corvane {

// "%Y%m%dT%H%M%SZ" in UTC.
std::string ical_utc_stamp(SysTime t);

// A TEXT value: backslash, ";" and "," escaped, every line break (LF, CR LF or a lone CR) written
// as "\n", and every other control character but the tab dropped (TEXT has no escape for them).
std::string ical_escape(std::string_view text);
// One content line folded (RFC 5545, 3.1): cut into lines of at most 75 octets, each ended by CR LF
// and every one after the first begun by a blank, never inside a UTF-8 character.
std::string ical_fold(std::string_view line);
// "\n", "\,", "\;" and "\\" read back; any other backslash kept as it is.
std::string ical_unescape(std::string_view text);

// The body of the CalDAV REPORT: every VEVENT that overlaps the span, its full calendar data, with a
// repeating event asked as its occurrences within the span (each its own VEVENT, its times in UTC), as
// Google's listing is asked for single events: read whole, a weekly meeting would show only its first
// week's date.
std::string calendar_query_body(std::string_view start_stamp, std::string_view end_stamp);

// The events of calendar data (after the entity replacements of a CalDAV answer), in the order they
// end in the text, named after `calendar`. Never fails: text that is not iCalendar gives none, an
// event without DTSTART is left out.
std::vector<CalendarEntry> parse_vevent(std::string_view text, std::string_view calendar);

// The iCalendar object of a new entry, every line ending in CRLF and folded at 75 octets (the texts
// escaped as TEXT values, the UID too, so that no text can end a line or begin one): an all-day entry
// from the start's local date to the end's local date plus one (exclusive), a timed one in UTC
// stamps; DESCRIPTION and LOCATION only when not empty.
struct NewEntryText {
    std::string title;
    SysTime start;
    SysTime end;
    bool all_day = false;
    std::string description;
    std::string location;
    std::string uid;
    SysTime now;
};
std::string new_entry_ical(const NewEntryText& entry);

}  // namespace corvane
