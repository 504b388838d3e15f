// Calendar times: the local time texts that agents and the connection test give, the texts of
// listed entries' times (from iCalendar values and Google events), the listed entry itself and the
// agenda text agents read. "Local" is this computer's time zone (the TZ variable honoured), with its
// rules for clocks that go forward (skipped wall times) and back (repeated ones).
//
// Entry time texts are "%Y-%m-%d" (a day), "%Y-%m-%d %H:%M" (a time of day), the source's own value
// when it cannot be read, or "" (a Google event without a readable time); compared byte by byte
// they sort by date and time, a day's all-day entries first.
#pragma once
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "core/common/times.hpp"

namespace corvane {

struct CalendarEntry {
    std::string calendar;  // display name of the calendar it came from
    std::string title;     // "(no title)" when the source had none
    std::string start;
    std::string end;
    std::optional<std::string> location;
    std::optional<std::string> description;
    bool all_day = false;
    bool operator==(const CalendarEntry&) const = default;
};

struct LocalTime {
    SysTime at;
    bool date_only = false;  // the text was a bare date (its day's local midnight)
};

// "2026-11-21" (a day), "2026-11-21 14:00", "2026-11-21 14:00:30" (also with "T"), or an RFC 3339
// date-time with an offset; white space around is ignored. Throws "that date does not exist in this
// time zone", "that time does not exist in this time zone" (skipped or repeated wall times) or
// "'<text>' is not a date or time the app understands. Write 2026-11-21 for a day, or 2026-11-21
// 14:00 for a time."
LocalTime parse_local_time(std::string_view text);

// The text of an iCalendar DTSTART or DTEND: "YYYYMMDD" as "YYYY-MM-DD"; UTC ("...Z") and TZID
// times in local time; anything else as the wall time itself, or the value as it came when it does
// not read. Never fails.
std::string event_time_text(std::string_view parameters, std::string_view value);

// A Google event's "start" or "end": "date" unchanged (all day), else "dateTime" in local time, else
// "". Never fails.
std::pair<std::string, bool> google_event_time(const nlohmann::json& value);

// One line per entry "<start><until> — <title><at><about> [<calendar>]", or "No entries in that
// time." for none.
std::string format_agenda(const std::vector<CalendarEntry>& entries);

// `t` in local time with a strftime-style format of the date library ("%Y-%m-%d %H:%M").
std::string local_text(SysTime t, const char* format);

// The local date of `t` plus `days` days, written "%Y%m%d" (`compact`) or "%Y-%m-%d".
std::string local_date_text(SysTime t, int days, bool compact);

}  // namespace corvane
