/*
 * Tests a schedule against a broken-down local time by splitting it on blanks into five fields,
 * each field on commas into parts, and each part into a range and a step. A field matches when one
 * of its parts does, and the schedule when all five fields do. Nothing is kept between calls.
 */
#include "core/connectors/cron.hpp"

#include <array>
#include <charconv>
#include <cstdint>
#include <optional>

namespace corvane {

namespace {

// A whole decimal number with an optional sign; nothing for anything else (names, "?", "").
std::optional<int64_t> read_number(std::string_view text) {
    // from_chars reads a minus sign but refuses a plus, so the plus is taken off by hand; without
    // the check after it "+-5" would pass as -5.
    if (!text.empty() && text.front() == '+') {
        text.remove_prefix(1);
        if (!text.empty() && text.front() == '-') return std::nullopt;  // one sign at most
    }
    if (text.empty()) return std::nullopt;
    int64_t value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    // The whole text has to be used up: "5x" stops early and a number too large for 64 bits sets
    // `ec`, and both give nothing.
    if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

bool part_matches(std::string_view part, int64_t value) {
    int64_t step = 1;
    std::string_view range = part;
    if (size_t slash = part.find('/'); slash != std::string_view::npos) {
        range = part.substr(0, slash);
        step = read_number(part.substr(slash + 1)).value_or(1);
    }
    // Also keeps the remainder at the end from dividing by zero.
    if (step == 0) return false;
    int64_t low = 0;
    int64_t high = 59;
    if (range == "*") {
        // 0 to 59 in every field
    } else if (size_t dash = range.find('-'); dash != std::string_view::npos) {
        low = read_number(range.substr(0, dash)).value_or(0);
        high = read_number(range.substr(dash + 1)).value_or(0);
    } else {
        auto n = read_number(range);
        if (!n) return false;
        if (step == 1) return value == *n;
        // `high` stays 59 here: "10/20" matches 10, 30 and 50.
        low = *n;
    }
    if (value < low || value > high) return false;
    return (value - low) % step == 0;
}

bool field_matches(std::string_view field, int64_t value) {
    size_t start = 0;
    for (;;) {
        size_t comma = field.find(',', start);
        if (part_matches(field.substr(start, comma == std::string_view::npos ? field.npos : comma - start), value))
            return true;
        if (comma == std::string_view::npos) return false;
        // An empty piece, as in "1,,2", matches nothing itself but leaves the others in force.
        start = comma + 1;
    }
}

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

}  // namespace

CronTime local_cron_time(SysTime t) {
    const std::tm tm = local_calendar(t);
    // tm_mon counts from 0, while schedules write January as 1.
    return CronTime{tm.tm_min, tm.tm_hour, tm.tm_mday, tm.tm_mon + 1, tm.tm_wday};
}

bool cron_matches(std::string_view schedule, const CronTime& t) {
    std::array<std::string_view, 5> fields;
    size_t count = 0;
    size_t i = 0;
    while (i < schedule.size()) {
        while (i < schedule.size() && is_blank(schedule[i])) ++i;
        if (i == schedule.size()) break;
        size_t start = i;
        while (i < schedule.size() && !is_blank(schedule[i])) ++i;
        // A sixth field makes the whole schedule unreadable; it is not ignored.
        if (count == fields.size()) return false;
        fields[count++] = schedule.substr(start, i - start);
    }
    if (count != fields.size()) return false;
    // Same order as the fields in the schedule text, since the two arrays are compared by index.
    const std::array<int64_t, 5> values{t.minute, t.hour, t.day, t.month, t.weekday};
    for (size_t f = 0; f < fields.size(); ++f)
        if (!field_matches(fields[f], values[f])) return false;
    return true;
}

}  // namespace corvane
