#include "core/connectors/calendar_times.hpp"

#include <cstdlib>

#include <date/tz.h>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/common/error.hpp"
#include "core/common/text.hpp"

namespace corvane {

namespace {

using LocalSeconds = date::local_seconds;

// This computer's zone: TZ when it names a zone, else the system's; UTC when neither can be found.
const date::time_zone* find_local_zone(const char* tz) {
    if (tz && *tz) {
        std::string name = tz[0] == ':' ? tz + 1 : tz;
        try {
            return date::locate_zone(name);
        } catch (const std::exception&) {
            // A TZ the zone database does not know (a POSIX rule): the system's zone below.
        }
    }
    try {
        return date::current_zone();
    } catch (const std::exception&) {
        // no system zone known: UTC below
    }
    try {
        return date::locate_zone("UTC");
    } catch (const std::exception&) {
        return nullptr;
    }
}

// The same, looked up again only when TZ changed (a listing asks for it once per entry time).
const date::time_zone* local_zone() {
    struct Cache {
        bool filled = false;
        bool set = false;
        std::string tz;
        const date::time_zone* zone = nullptr;
    };
    thread_local Cache cache;
    const char* tz = std::getenv("TZ");
    const bool set = tz != nullptr;
    if (!cache.filled || cache.set != set || (set && cache.tz != tz)) {
        cache.zone = find_local_zone(tz);
        cache.filled = true;
        cache.set = set;
        cache.tz = set ? tz : "";
    }
    return cache.zone;
}

// A wall time with the strftime-style fields %Y %m %d %H %M %S (and the text between them), without
// the locale machinery of streams: listings write one per entry time.
std::string format_wall(LocalSeconds wall, std::string_view format) {
    const date::local_days day = date::floor<date::days>(wall);
    const date::year_month_day ymd{day};
    const date::hh_mm_ss<std::chrono::seconds> hms{wall - day};
    std::string out;
    out.reserve(format.size() + 8);
    auto two = [&out](long v) {
        out += static_cast<char>('0' + v / 10 % 10);
        out += static_cast<char>('0' + v % 10);
    };
    for (size_t i = 0; i < format.size(); ++i) {
        if (format[i] != '%' || i + 1 == format.size()) {
            out += format[i];
            continue;
        }
        switch (format[++i]) {
            case 'Y': {
                const int y = static_cast<int>(ymd.year());
                if (y < 0 || y > 9999) out += std::to_string(y);
                else {
                    two(y / 100);
                    two(y % 100);
                }
                break;
            }
            case 'm': two(static_cast<unsigned>(ymd.month())); break;
            case 'd': two(static_cast<unsigned>(ymd.day())); break;
            case 'H': two(hms.hours().count()); break;
            case 'M': two(hms.minutes().count()); break;
            case 'S': two(hms.seconds().count()); break;
            default: out += '%', out += format[i];
        }
    }
    return out;
}

// Reads a date and time of the forms the calendar uses, field by field as the date library's
// strftime fields read them: %Y takes up to 4 digits, %m %d %H %M %S up to 2; every other character
// of the pattern must stand as it is, and nothing may follow. Nothing when the text does not fit or a
// field is out of its range. (The date library's own reader is not used on outside text: a broken
// seconds field makes it convert a NaN.)
std::optional<LocalSeconds> read_pattern(std::string_view text, std::string_view pattern) {
    int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
    size_t pos = 0;
    for (size_t p = 0; p < pattern.size(); ++p) {
        if (pattern[p] != '%' || p + 1 == pattern.size()) {
            if (pos >= text.size() || text[pos] != pattern[p]) return std::nullopt;
            ++pos;
            continue;
        }
        const char field = pattern[++p];
        const size_t width = field == 'Y' ? 4 : 2;
        int value = 0;
        size_t digits = 0;
        while (digits < width && pos < text.size() && text[pos] >= '0' && text[pos] <= '9') {
            value = value * 10 + (text[pos] - '0');
            ++pos;
            ++digits;
        }
        if (digits == 0) return std::nullopt;
        switch (field) {
            case 'Y': year = value; break;
            case 'm': month = value; break;
            case 'd': day = value; break;
            case 'H': hour = value; break;
            case 'M': minute = value; break;
            case 'S': second = value; break;
            default: return std::nullopt;
        }
    }
    if (pos != text.size()) return std::nullopt;
    const date::year_month_day ymd{date::year{year}, date::month{static_cast<unsigned>(month)},
                                   date::day{static_cast<unsigned>(day)}};
    if (!ymd.ok() || hour > 23 || minute > 59 || second > 60) return std::nullopt;
    return LocalSeconds(date::local_days(ymd)) + std::chrono::hours(hour) + std::chrono::minutes(minute) +
           std::chrono::seconds(second);
}

// The moment `since_epoch` after 1970 when the clock (nanoseconds, years 1678 to 2261) can hold it,
// a day of margin left on both sides so that an hour or a day may still be added.
std::optional<SysTime> representable(std::chrono::seconds since_epoch) {
    using namespace std::chrono;
    constexpr int64_t kMargin = 86'400 * 2;
    constexpr int64_t kLowest = duration_cast<seconds>(SysTime::duration::min()).count() + kMargin;
    constexpr int64_t kHighest = duration_cast<seconds>(SysTime::duration::max()).count() - kMargin;
    if (since_epoch.count() < kLowest || since_epoch.count() > kHighest) return std::nullopt;
    return SysTime(duration_cast<SysTime::duration>(since_epoch));
}

enum class Placed { unique, missing, out_of_range };

// A wall time of `zone` that exists exactly once there.
std::pair<Placed, SysTime> place(const date::time_zone* zone, LocalSeconds wall) {
    std::chrono::seconds sys = wall.time_since_epoch();
    if (zone) {
        // Far outside the clock's years the zone's rules are not asked at all.
        if (!representable(sys)) return {Placed::out_of_range, {}};
        const date::local_info info = zone->get_info(wall);
        if (info.result != date::local_info::unique) return {Placed::missing, {}};
        sys -= info.first.offset;
    }
    auto at = representable(sys);
    if (!at) return {Placed::out_of_range, {}};
    return {Placed::unique, *at};
}

std::optional<SysTime> unique_instant(const date::time_zone* zone, LocalSeconds wall) {
    auto [placed, at] = place(zone, wall);
    if (placed != Placed::unique) return std::nullopt;
    return at;
}

std::string wall_text(LocalSeconds wall, const char* format) { return format_wall(wall, format); }

}  // namespace

std::string local_text(SysTime t, const char* format) {
    const auto secs = std::chrono::floor<std::chrono::seconds>(t);
    const date::time_zone* zone = local_zone();
    if (!zone) return format_wall(LocalSeconds(secs.time_since_epoch()), format);
    return format_wall(zone->to_local(secs), format);
}

std::string local_date_text(SysTime t, int days, bool compact) {
    const auto secs = std::chrono::floor<std::chrono::seconds>(t);
    const date::time_zone* zone = local_zone();
    const LocalSeconds local = zone ? zone->to_local(secs) : LocalSeconds(secs.time_since_epoch());
    const date::local_days day = date::floor<date::days>(local) + date::days(days);
    return format_wall(LocalSeconds(day), compact ? "%Y%m%d" : "%Y-%m-%d");
}

LocalTime parse_local_time(std::string_view text) {
    const std::string_view trimmed = trim_whitespace(text);
    std::string spaced(trimmed);
    for (char& c : spaced)
        if (c == 'T') c = ' ';
    const date::time_zone* zone = local_zone();
    const Error not_understood(fmt::format("'{}' is not a date or time the app understands. Write 2026-11-21 for a "
                                           "day, or 2026-11-21 14:00 for a time.",
                                           text));
    if (auto day = read_pattern(spaced, "%Y-%m-%d")) {
        auto [placed, at] = place(zone, *day);
        if (placed == Placed::out_of_range) throw not_understood;
        if (placed == Placed::missing) throw Error("that date does not exist in this time zone");
        return {at, true};
    }
    if (auto at = parse_rfc3339(trimmed)) {
        if (!representable(std::chrono::floor<std::chrono::seconds>(at->time_since_epoch()))) throw not_understood;
        return {*at, false};
    }
    std::optional<LocalSeconds> wall = read_pattern(spaced, "%Y-%m-%d %H:%M:%S");
    if (!wall) wall = read_pattern(spaced, "%Y-%m-%d %H:%M");
    if (wall) {
        auto [placed, at] = place(zone, *wall);
        if (placed == Placed::out_of_range) throw not_understood;
        if (placed == Placed::missing) throw Error("that time does not exist in this time zone");
        return {at, false};
    }
    throw not_understood;
}

std::string event_time_text(std::string_view parameters, std::string_view value) {
    if (value.size() == 8) {
        if (!is_ascii(value)) return std::string(value);
        return fmt::format("{}-{}-{}", value.substr(0, 4), value.substr(4, 2), value.substr(6, 2));
    }
    std::string_view rest = value;
    const bool utc = rest.ends_with('Z');
    while (rest.ends_with('Z')) rest.remove_suffix(1);
    const std::optional<LocalSeconds> wall = read_pattern(rest, "%Y%m%dT%H%M%S");
    if (!wall) return std::string(value);
    if (utc) {
        auto at = representable(wall->time_since_epoch());
        return at ? local_text(*at, "%Y-%m-%d %H:%M") : std::string(value);
    }
    std::optional<std::string_view> tzid;
    size_t start = 0;
    while (start <= parameters.size()) {
        const size_t semi = parameters.find(';', start);
        const std::string_view part = parameters.substr(start, semi == parameters.npos ? parameters.npos : semi - start);
        if (part.starts_with("TZID=")) {
            tzid = part.substr(5);
            break;
        }
        if (semi == std::string_view::npos) break;
        start = semi + 1;
    }
    if (tzid) {
        const date::time_zone* named = nullptr;
        try {
            named = date::locate_zone(std::string(*tzid));
        } catch (const std::exception&) {
            named = nullptr;  // not a zone name the database knows: the wall time as written
        }
        if (named)
            if (auto at = unique_instant(named, *wall)) return local_text(*at, "%Y-%m-%d %H:%M");
    }
    return wall_text(*wall, "%Y-%m-%d %H:%M");
}

std::pair<std::string, bool> google_event_time(const nlohmann::json& value) {
    if (!value.is_object()) return {"", false};
    if (auto it = value.find("date"); it != value.end() && it->is_string()) return {it->get<std::string>(), true};
    if (auto it = value.find("dateTime"); it != value.end() && it->is_string())
        if (auto t = parse_rfc3339(it->get_ref<const std::string&>())) return {local_text(*t, "%Y-%m-%d %H:%M"), false};
    return {"", false};
}

std::string format_agenda(const std::vector<CalendarEntry>& entries) {
    if (entries.empty()) return "No entries in that time.";
    std::string out;
    for (const CalendarEntry& e : entries) {
        if (!out.empty()) out += '\n';
        out += e.start;
        if (e.all_day) {
            out += " (all day)";
        } else if (!e.end.empty()) {
            const size_t space = e.end.rfind(' ');
            out += " to ";
            out += space == std::string::npos ? e.end : e.end.substr(space + 1);
        }
        out += " \u2014 ";
        out += e.title;
        if (e.location) out += " @ " + *e.location;
        if (e.description) {
            out += " \u2014 ";
            out += utf8_prefix(*e.description, 200);
        }
        out += " [" + e.calendar + "]";
    }
    return out;
}

}  // namespace corvane
