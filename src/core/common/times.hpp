// Times as RFC 3339 texts in the forms the program writes and reads.
#pragma once
#include <chrono>
#include <ctime>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace corvane {

using SysTime = std::chrono::time_point<std::chrono::system_clock, std::chrono::nanoseconds>;

enum class Fraction {
    Auto,    // 0, 3, 6 or 9 digits: as few as the value needs
    None,    // whole seconds
    Millis,  // always 3 digits
    Micros,  // always 6 digits
    Nanos,   // always 9 digits
};

enum class Offset {
    PlusZero,  // "+00:00"
    Z,         // "Z"
};

// The current time, to the nanosecond where the clock gives it.
SysTime now();

// Milliseconds since 1970-01-01 00:00 UTC.
int64_t now_millis();

// An RFC 3339 text in UTC, e.g. "2026-12-17T07:45:56.123+00:00".
std::string rfc3339(SysTime t, Fraction fraction = Fraction::Auto, Offset offset = Offset::PlusZero);

// The same moment in this computer's local time zone (the TZ variable honoured), ending in the zone's
// offset, e.g. "2026-12-17T08:45:56.123+01:00".
std::string rfc3339_local(SysTime t, Fraction fraction = Fraction::Auto);

// Reads an RFC 3339 date-time with any offset ("Z", "z", "+hh:mm", "-hh:mm") and 0-9 fraction
// digits; nothing when the text is not one.
std::optional<SysTime> parse_rfc3339(std::string_view text);

// The time in this computer's local time zone (the TZ variable honoured), written with a strftime
// format such as "%H:%M:%S".
std::string local_time_text(SysTime t, const char* format);

// The calendar fields of `t` (seconds dropped) in this computer's local time zone, the TZ variable
// honoured as it is now. The one place that asks the C library for local time.
std::tm local_calendar(SysTime t);

// The time in UTC, the fraction dropped, written with a strftime format such as "%Y%m%d-%H%M%S".
std::string utc_time_text(SysTime t, const char* format);

// A moment on a wall clock: the weekday (1 = Monday to 7 = Sunday) and the minutes since midnight
// (seconds dropped).
struct WallClock {
    unsigned weekday = 1;
    unsigned minute_of_day = 0;
    bool operator==(const WallClock&) const = default;
};

// `t` on the wall clock of the time zone named exactly `zone` (an IANA name, letter case included,
// daylight saving as it applies at that moment); on this computer's own clock (the TZ variable
// honoured) when `zone` is empty or names no known zone.
WallClock wall_clock_in(SysTime t, std::string_view zone);

}  // namespace corvane
