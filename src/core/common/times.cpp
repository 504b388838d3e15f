/*
 * Reads the system clock and turns points in time into text, calendar fields or a wall clock, and
 * RFC 3339 text back into points in time. One writer builds the RFC 3339 form digit by digit; the
 * local form shifts the time and reuses it. The parser moves one position through the text with
 * small helpers that step past what they accept. What depends on the machine's zone goes through
 * local_calendar, which refreshes the C library's zone settings, state shared by the whole
 * process, on each call.
 */
#include "core/common/times.hpp"

#include <time.h>

#include <cstdlib>
#include <ctime>

#include <date/date.h>
#include <date/tz.h>
#include <fmt/format.h>

namespace corvane {

SysTime now() {
    return std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now());
}

int64_t now_millis() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

namespace {

// Writes `value` as exactly `width` decimal digits at `at` (the value fits).
void put_digits(char* at, int64_t value, int width) {
    // Filled from the right, so that a short value gets leading zeros: 7 at width 2 gives "07".
    // The value must not be negative, or the remainders would give characters below '0'.
    for (int i = width - 1; i >= 0; --i) {
        at[i] = static_cast<char>('0' + value % 10);
        value /= 10;
    }
}

}  // namespace

std::string rfc3339(SysTime t, Fraction fraction, Offset offset) {
    using namespace std::chrono;
    // Floor, not a cast toward zero: one second before 1970 belongs to day -1 at 23:59:59, so the
    // time of day below is never negative.
    auto day = date::floor<date::days>(t);
    date::year_month_day ymd{day};
    date::hh_mm_ss<nanoseconds> hms{t - day};
    const auto nanos = hms.subseconds().count();
    int digits = 0;
    switch (fraction) {
        case Fraction::None: digits = 0; break;
        case Fraction::Millis: digits = 3; break;
        case Fraction::Micros: digits = 6; break;
        case Fraction::Nanos: digits = 9; break;
        case Fraction::Auto:
            // The shortest of 0, 3, 6 or 9 digits that loses nothing: 120'000'000 ns gives ".120",
            // 1'500 ns gives ".000001500".
            if (nanos == 0) digits = 0;
            else if (nanos % 1'000'000 == 0) digits = 3;
            else if (nanos % 1'000 == 0) digits = 6;
            else digits = 9;
            break;
    }
    // A time of nanoseconds in 64 bits lies between the years 1677 and 2262: always four digits.
    // Written digit by digit, as list answers write thousands of these.
    std::string out(19, '\0');
    put_digits(out.data(), static_cast<int>(ymd.year()), 4);
    out[4] = '-';
    put_digits(out.data() + 5, static_cast<unsigned>(ymd.month()), 2);
    out[7] = '-';
    put_digits(out.data() + 8, static_cast<unsigned>(ymd.day()), 2);
    out[10] = 'T';
    put_digits(out.data() + 11, hms.hours().count(), 2);
    out[13] = ':';
    put_digits(out.data() + 14, hms.minutes().count(), 2);
    out[16] = ':';
    put_digits(out.data() + 17, hms.seconds().count(), 2);
    if (digits > 0) {
        char frac[9];
        // All nine digits are written, then cut to the wanted count. This truncates and never
        // rounds, so .999999999 as Millis stays ".999" and no carry can reach the seconds.
        put_digits(frac, nanos, 9);
        out += '.';
        out.append(frac, static_cast<size_t>(digits));
    }
    out += offset == Offset::Z ? "Z" : "+00:00";
    return out;
}

std::string rfc3339_local(SysTime t, Fraction fraction) {
    using namespace std::chrono;
    // The offset in force at `t` itself, so summer time is taken into account.
    const long offset = local_calendar(t).tm_gmtoff;
    std::string text = rfc3339(t + seconds(offset), fraction, Offset::Z);
    // Drops the "Z" to make room for the numeric offset.
    text.pop_back();
    // The sign is written apart, so the divisions work on the magnitude: -12600 gives "-03:30".
    const long magnitude = std::labs(offset);
    text += fmt::format("{}{:02}:{:02}", offset < 0 ? '-' : '+', magnitude / 3600, magnitude % 3600 / 60);
    return text;
}

namespace {

// Moves `pos` only on success; after a failure `value` may hold a partial number and must not be
// used.
bool take_digits(std::string_view s, size_t& pos, size_t n, int& value) {
    if (pos + n > s.size()) return false;
    value = 0;
    for (size_t i = 0; i < n; ++i) {
        char c = s[pos + i];
        if (c < '0' || c > '9') return false;
        value = value * 10 + (c - '0');
    }
    pos += n;
    return true;
}

// `b` is a second accepted character; 0 means there is none.
bool take_char(std::string_view s, size_t& pos, char a, char b = 0) {
    if (pos >= s.size()) return false;
    if (s[pos] != a && (b == 0 || s[pos] != b)) return false;
    ++pos;
    return true;
}

}  // namespace

std::optional<SysTime> parse_rfc3339(std::string_view s) {
    size_t pos = 0;
    int y, mo, d, h, mi, sec;
    if (!take_digits(s, pos, 4, y) || !take_char(s, pos, '-') || !take_digits(s, pos, 2, mo) ||
        !take_char(s, pos, '-') || !take_digits(s, pos, 2, d) || !take_char(s, pos, 'T', 't') ||
        !take_digits(s, pos, 2, h) || !take_char(s, pos, ':') || !take_digits(s, pos, 2, mi) ||
        !take_char(s, pos, ':') || !take_digits(s, pos, 2, sec))
        return std::nullopt;
    int64_t nanos = 0;
    if (pos < s.size() && s[pos] == '.') {
        ++pos;
        size_t start = pos;
        // The worth of the first fraction digit in nanoseconds: ".5" adds 500'000'000. After nine
        // digits it reaches 0, and further digits are read but add nothing.
        int64_t scale = 100'000'000;
        while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
            if (scale > 0) nanos += (s[pos] - '0') * scale;
            scale /= 10;
            ++pos;
        }
        if (pos == start) return std::nullopt;
    }
    int offset_minutes = 0;
    if (pos < s.size() && (s[pos] == 'Z' || s[pos] == 'z')) {
        ++pos;
    } else if (pos < s.size() && (s[pos] == '+' || s[pos] == '-')) {
        int sign = s[pos] == '-' ? -1 : 1;
        ++pos;
        int oh, om;
        if (!take_digits(s, pos, 2, oh) || !take_char(s, pos, ':') || !take_digits(s, pos, 2, om)) return std::nullopt;
        if (oh > 23 || om > 59) return std::nullopt;
        // "-05:30" gives -330. The offset is subtracted below, so 12:00+02:00 becomes 10:00 UTC.
        offset_minutes = sign * (oh * 60 + om);
    } else {
        return std::nullopt;
    }
    if (pos != s.size()) return std::nullopt;
    // Second 60 is let through for leap seconds and runs over into the next minute: 23:59:60
    // becomes 00:00:00 of the following day.
    if (h > 23 || mi > 59 || sec > 60) return std::nullopt;
    date::year_month_day ymd{date::year{y}, date::month{static_cast<unsigned>(mo)}, date::day{static_cast<unsigned>(d)}};
    // Refuses month 13 or 30 February before the date is converted to a day count.
    if (!ymd.ok()) return std::nullopt;
    using namespace std::chrono;
    // Whole seconds first, so a year the clock cannot hold (before 1678 or after 2261 with
    // nanosecond ticks) is refused rather than overflowing.
    const int64_t whole = int64_t(date::sys_days{ymd}.time_since_epoch().count()) * 86400 + h * 3600 + mi * 60 + sec -
                          int64_t(offset_minutes) * 60;
    // One second is kept free at both ends, so adding a fraction of less than a second cannot
    // overflow.
    constexpr int64_t kLowest = duration_cast<seconds>(SysTime::duration::min()).count() + 1;
    constexpr int64_t kHighest = duration_cast<seconds>(SysTime::duration::max()).count() - 1;
    if (whole < kLowest || whole > kHighest) return std::nullopt;
    // The fraction counts forward before 1970 too: 1969-12-31T23:59:59.5Z is -1 s plus 0.5 s.
    return SysTime(duration_cast<SysTime::duration>(seconds{whole}) + duration_cast<SysTime::duration>(nanoseconds{nanos}));
}

std::tm local_calendar(SysTime t) {
    using namespace std::chrono;
    // Floored first, since a plain conversion may cut toward zero and put half a second before
    // 1970 into second 0 instead of -1.
    const std::time_t secs = system_clock::to_time_t(time_point_cast<system_clock::duration>(floor<seconds>(t)));
    ::tzset();  // localtime_r alone does not look at a TZ that changed since the last look
    std::tm tm{};
    ::localtime_r(&secs, &tm);  // fails only past the year 2^31; the fields stay zero then
    return tm;
}

std::string local_time_text(SysTime t, const char* format) {
    const std::tm tm = local_calendar(t);
    char buf[128];
    // strftime returns 0 when the text and its terminator do not fit the buffer, so the result is
    // then empty.
    const size_t n = std::strftime(buf, sizeof buf, format, &tm);
    return std::string(buf, n);
}

std::string utc_time_text(SysTime t, const char* format) {
    const std::time_t secs = std::chrono::system_clock::to_time_t(
        std::chrono::time_point_cast<std::chrono::system_clock::duration>(std::chrono::floor<std::chrono::seconds>(t)));
    std::tm tm{};
    ::gmtime_r(&secs, &tm);
    char buf[128];
    const size_t n = std::strftime(buf, sizeof buf, format, &tm);
    return std::string(buf, n);
}

namespace {

// The named zone, or none when the database does not know the name.
const date::time_zone* known_zone(std::string_view name) {
    if (name.empty()) return nullptr;
    // locate_zone throws for a name it does not know; that becomes null here, so callers can fall
    // back. The zone belongs to the library's database and is not to be freed.
    try {
        return date::locate_zone(std::string(name));
    } catch (const std::exception&) {
        return nullptr;
    }
}

}  // namespace

// An empty or unknown zone name falls back to the machine's own zone.
WallClock wall_clock_in(SysTime t, std::string_view zone) {
    using namespace std::chrono;
    const auto secs = floor<seconds>(t);
    int64_t local_secs = 0;
    if (const date::time_zone* named = known_zone(zone)) {
        local_secs = named->to_local(secs).time_since_epoch().count();
    } else {
        local_secs = secs.time_since_epoch().count() + local_calendar(t).tm_gmtoff;
    }
    // The shifted count is treated as local time from here on, so day and weekday are those of the
    // zone, not of UTC.
    const date::local_seconds local{seconds(local_secs)};
    const auto day = floor<date::days>(local);
    WallClock clock;
    // ISO numbering: Monday is 1, Sunday is 7.
    clock.weekday = date::weekday(day).iso_encoding();
    // From 0 to 1439, with the seconds dropped: 13:45:59 gives 825.
    clock.minute_of_day = static_cast<unsigned>(duration_cast<minutes>(local - day).count());
    return clock;
}

}  // namespace corvane
