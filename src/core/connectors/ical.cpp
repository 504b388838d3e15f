#include "core/connectors/ical.hpp"

#include <map>

#include <date/date.h>

namespace corvane {

namespace {

struct Property {
    std::string parameters;
    std::string value;
};

// The lines of the text split at line feeds, carriage returns taken off their ends, then unfolded.
std::vector<std::string> unfolded_lines(std::string_view text) {
    std::vector<std::string> lines;
    size_t pos = 0;
    while (pos <= text.size()) {
        const size_t nl = text.find('\n', pos);
        std::string_view line = text.substr(pos, nl == std::string_view::npos ? text.npos : nl - pos);
        while (line.ends_with('\r')) line.remove_suffix(1);
        if ((line.starts_with(' ') || line.starts_with('\t')) && !lines.empty()) lines.back().append(line.substr(1));
        else lines.emplace_back(line);
        if (nl == std::string_view::npos) break;
        pos = nl + 1;
    }
    return lines;
}

const Property* find(const std::map<std::string, Property, std::less<>>& table, std::string_view name) {
    auto it = table.find(name);
    return it == table.end() ? nullptr : &it->second;
}

bool has_part(std::string_view parameters, std::string_view wanted) {
    size_t start = 0;
    for (;;) {
        const size_t semi = parameters.find(';', start);
        if (parameters.substr(start, semi == parameters.npos ? parameters.npos : semi - start) == wanted) return true;
        if (semi == std::string_view::npos) return false;
        start = semi + 1;
    }
}

std::optional<CalendarEntry> finish(const std::map<std::string, Property, std::less<>>& table, std::string_view calendar) {
    const Property* start = find(table, "DTSTART");
    if (!start) return std::nullopt;
    const Property* end = find(table, "DTEND");
    if (!end) end = start;
    CalendarEntry entry;
    entry.all_day = has_part(start->parameters, "VALUE=DATE") || start->value.size() == 8;
    entry.start = event_time_text(start->parameters, start->value);
    entry.end = event_time_text(end->parameters, end->value);
    const Property* summary = find(table, "SUMMARY");
    entry.title = summary ? ical_unescape(summary->value) : "(no title)";
    if (const Property* p = find(table, "LOCATION"); p && !p->value.empty()) entry.location = ical_unescape(p->value);
    if (const Property* p = find(table, "DESCRIPTION"); p && !p->value.empty()) entry.description = ical_unescape(p->value);
    entry.calendar = std::string(calendar);
    return entry;
}

}  // namespace

std::string ical_utc_stamp(SysTime t) {
    return date::format("%Y%m%dT%H%M%SZ", std::chrono::floor<std::chrono::seconds>(t));
}

std::string ical_escape(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        if (c == '\\') out += "\\\\";
        else if (c == ';') out += "\\;";
        else if (c == ',') out += "\\,";
        else if (c == '\n') out += "\\n";
        else out += c;
    }
    return out;
}

std::string ical_unescape(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\\' && i + 1 < text.size()) {
            const char next = text[i + 1];
            if (next == 'n') {
                out += '\n';
                ++i;
                continue;
            }
            if (next == ',' || next == ';' || next == '\\') {
                out += next;
                ++i;
                continue;
            }
        }
        out += text[i];
    }
    return out;
}

std::string calendar_query_body(std::string_view start_stamp, std::string_view end_stamp) {
    std::string out =
        "<?xml version=\"1.0\" encoding=\"utf-8\"?><c:calendar-query xmlns:d=\"DAV:\" "
        "xmlns:c=\"urn:ietf:params:xml:ns:caldav\"><d:prop><c:calendar-data/></d:prop><c:filter><c:comp-filter "
        "name=\"VCALENDAR\"><c:comp-filter name=\"VEVENT\"><c:time-range start=\"";
    out += start_stamp;
    out += "\" end=\"";
    out += end_stamp;
    out += "\"/></c:comp-filter></c:comp-filter></c:filter></c:calendar-query>";
    return out;
}

std::vector<CalendarEntry> parse_vevent(std::string_view text, std::string_view calendar) {
    std::vector<CalendarEntry> out;
    std::optional<std::map<std::string, Property, std::less<>>> current;
    for (const std::string& line : unfolded_lines(text)) {
        if (line == "BEGIN:VEVENT") {
            current.emplace();
            continue;
        }
        if (line == "END:VEVENT") {
            if (current)
                if (auto entry = finish(*current, calendar)) out.push_back(std::move(*entry));
            current.reset();
            continue;
        }
        if (!current) continue;
        const size_t colon = line.find(':');
        if (colon == std::string::npos) continue;
        std::string_view head = std::string_view(line).substr(0, colon);
        const size_t semi = head.find(';');
        std::string name(head.substr(0, semi));
        std::string parameters = semi == std::string_view::npos ? std::string() : std::string(head.substr(semi + 1));
        current->try_emplace(std::move(name), Property{std::move(parameters), line.substr(colon + 1)});
    }
    return out;
}

std::string new_entry_ical(const NewEntryText& e) {
    std::string out = "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//Corvane//EN\r\nBEGIN:VEVENT\r\n";
    out += "UID:" + e.uid + "\r\n";
    out += "DTSTAMP:" + ical_utc_stamp(e.now) + "\r\n";
    if (e.all_day) {
        out += "DTSTART;VALUE=DATE:" + local_date_text(e.start, 0, true) + "\r\n";
        out += "DTEND;VALUE=DATE:" + local_date_text(e.end, 1, true) + "\r\n";
    } else {
        out += "DTSTART:" + ical_utc_stamp(e.start) + "\r\n";
        out += "DTEND:" + ical_utc_stamp(e.end) + "\r\n";
    }
    out += "SUMMARY:" + ical_escape(e.title) + "\r\n";
    if (!e.description.empty()) out += "DESCRIPTION:" + ical_escape(e.description) + "\r\n";
    if (!e.location.empty()) out += "LOCATION:" + ical_escape(e.location) + "\r\n";
    out += "END:VEVENT\r\nEND:VCALENDAR\r\n";
    return out;
}

}  // namespace corvane
