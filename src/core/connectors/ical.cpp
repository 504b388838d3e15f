#include "core/connectors/ical.hpp"

#include <array>
#include <optional>

#include <date/date.h>
#include <fmt/format.h>

#include "core/common/text.hpp"

namespace corvane {

namespace {

// The longest line of calendar data, line end not counted (RFC 5545, 3.1).
constexpr size_t kFoldOctets = 75;

// The first line of each property an entry is made of, while an event is read: its parameters (the
// text between the name's first ";" and the ":") and its value.
struct Property {
    std::string parameters;
    std::string value;
};

enum Slot { kStart, kEnd, kSummary, kLocation, kDescription, kSlots };

int slot_of(std::string_view name) {
    if (name == "DTSTART") return kStart;
    if (name == "DTEND") return kEnd;
    if (name == "SUMMARY") return kSummary;
    if (name == "LOCATION") return kLocation;
    if (name == "DESCRIPTION") return kDescription;
    return -1;  // nothing of an entry: passed over
}

using Event = std::array<std::optional<Property>, kSlots>;

bool has_part(std::string_view parameters, std::string_view wanted) {
    size_t start = 0;
    for (;;) {
        const size_t semi = parameters.find(';', start);
        if (parameters.substr(start, semi == parameters.npos ? parameters.npos : semi - start) == wanted) return true;
        if (semi == std::string_view::npos) return false;
        start = semi + 1;
    }
}

std::optional<CalendarEntry> finish(const Event& event, std::string_view calendar) {
    const std::optional<Property>& start = event[kStart];
    if (!start) return std::nullopt;
    const Property& end = event[kEnd] ? *event[kEnd] : *start;
    CalendarEntry entry;
    entry.all_day = has_part(start->parameters, "VALUE=DATE") || start->value.size() == 8;
    entry.start = event_time_text(start->parameters, start->value);
    entry.end = event_time_text(end.parameters, end.value);
    entry.title = event[kSummary] ? ical_unescape(event[kSummary]->value) : "(no title)";
    if (const auto& p = event[kLocation]; p && !p->value.empty()) entry.location = ical_unescape(p->value);
    if (const auto& p = event[kDescription]; p && !p->value.empty()) entry.description = ical_unescape(p->value);
    entry.calendar = std::string(calendar);
    return entry;
}

// One whole (unfolded) line of calendar data.
void read_line(std::string_view line, std::optional<Event>& current, std::vector<CalendarEntry>& out,
               std::string_view calendar) {
    if (line == "BEGIN:VEVENT") {
        current.emplace();  // an unfinished event before it is dropped
        return;
    }
    if (line == "END:VEVENT") {
        if (current)
            if (auto entry = finish(*current, calendar)) out.push_back(std::move(*entry));
        current.reset();
        return;
    }
    if (!current) return;
    const size_t colon = line.find(':');
    if (colon == std::string_view::npos) return;
    const std::string_view head = line.substr(0, colon);
    const size_t semi = head.find(';');
    const int slot = slot_of(head.substr(0, semi));
    if (slot < 0 || (*current)[slot]) return;  // only the first line of a name counts
    (*current)[slot] = Property{semi == std::string_view::npos ? std::string() : std::string(head.substr(semi + 1)),
                                std::string(line.substr(colon + 1))};
}

}  // namespace

std::string ical_utc_stamp(SysTime t) {
    return date::format("%Y%m%dT%H%M%SZ", std::chrono::floor<std::chrono::seconds>(t));
}

std::string ical_escape(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        const auto byte = static_cast<unsigned char>(c);
        if (c == '\\') out += "\\\\";
        else if (c == ';') out += "\\;";
        else if (c == ',') out += "\\,";
        else if (c == '\n') out += "\\n";
        else if (c == '\r') {
            if (i + 1 < text.size() && text[i + 1] == '\n') ++i;  // CR LF is one line break
            out += "\\n";
        } else if (c == '\t' || (byte >= 0x20 && byte != 0x7F)) out += c;
        // Any other control character has no place in a TEXT value, nor an escape: it is dropped.
    }
    return out;
}

std::string ical_fold(std::string_view line) {
    std::string out;
    out.reserve(line.size() + line.size() / 60 * 3 + 2);
    size_t limit = kFoldOctets;  // the first line's; a continued one's blank counts too
    while (line.size() > limit) {
        size_t cut = limit;
        while (cut > 0 && (static_cast<unsigned char>(line[cut]) & 0xC0) == 0x80) --cut;
        if (cut == 0) cut = limit;  // no character starts in reach (not UTF-8): cut at the limit
        out.append(line.substr(0, cut));
        out += "\r\n ";
        line.remove_prefix(cut);
        limit = kFoldOctets - 1;
    }
    out.append(line);
    out += "\r\n";
    return out;
}

std::string ical_unescape(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    size_t pos = 0;
    for (;;) {
        const size_t slash = text.find('\\', pos);
        if (slash == std::string_view::npos || slash + 1 >= text.size()) {
            out.append(text, pos);
            return out;
        }
        out.append(text, pos, slash - pos);
        const char next = text[slash + 1];
        if (next == 'n') out += '\n';
        else if (next == ',' || next == ';' || next == '\\') out += next;
        else {
            out += '\\';  // not an escape: kept, and the next character read as it comes
            pos = slash + 1;
            continue;
        }
        pos = slash + 2;
    }
}

std::string calendar_query_body(std::string_view start_stamp, std::string_view end_stamp) {
    std::string out =
        "<?xml version=\"1.0\" encoding=\"utf-8\"?><c:calendar-query xmlns:d=\"DAV:\" "
        "xmlns:c=\"urn:ietf:params:xml:ns:caldav\"><d:prop><c:calendar-data>";
    const std::string span = fmt::format("start=\"{}\" end=\"{}\"", start_stamp, end_stamp);
    out += "<c:expand " + span + "/></c:calendar-data></d:prop><c:filter><c:comp-filter name=\"VCALENDAR\">";
    out += "<c:comp-filter name=\"VEVENT\"><c:time-range " + span + "/></c:comp-filter></c:comp-filter></c:filter>";
    out += "</c:calendar-query>";
    return out;
}

std::vector<CalendarEntry> parse_vevent(std::string_view text, std::string_view calendar) {
    std::vector<CalendarEntry> out;
    std::optional<Event> current;
    // Lines are split at line feeds with their carriage returns taken off, and a line that begins
    // with a blank or a tab is the one before it continued (that first character dropped). A writer
    // may fold in the middle of a character, so a line is mended into text only once it is whole.
    std::string line;
    bool have_line = false;
    auto take = [&] {
        if (utf8_valid(line)) read_line(line, current, out, calendar);
        else read_line(utf8_lossy(line), current, out, calendar);
    };
    size_t pos = 0;
    while (pos <= text.size()) {
        const size_t nl = text.find('\n', pos);
        std::string_view piece = text.substr(pos, nl == std::string_view::npos ? text.npos : nl - pos);
        while (piece.ends_with('\r')) piece.remove_suffix(1);
        if (have_line && (piece.starts_with(' ') || piece.starts_with('\t'))) {
            line.append(piece.substr(1));
        } else {
            if (have_line) take();
            line.assign(piece);
            have_line = true;
        }
        if (nl == std::string_view::npos) break;
        pos = nl + 1;
    }
    if (have_line) take();
    return out;
}

std::string new_entry_ical(const NewEntryText& e) {
    std::string out = "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//Corvane//EN\r\nBEGIN:VEVENT\r\n";
    out += ical_fold("UID:" + ical_escape(e.uid));
    out += "DTSTAMP:" + ical_utc_stamp(e.now) + "\r\n";
    if (e.all_day) {
        out += "DTSTART;VALUE=DATE:" + local_date_text(e.start, 0, true) + "\r\n";
        out += "DTEND;VALUE=DATE:" + local_date_text(e.end, 1, true) + "\r\n";
    } else {
        out += "DTSTART:" + ical_utc_stamp(e.start) + "\r\n";
        out += "DTEND:" + ical_utc_stamp(e.end) + "\r\n";
    }
    out += ical_fold("SUMMARY:" + ical_escape(e.title));
    if (!e.description.empty()) out += ical_fold("DESCRIPTION:" + ical_escape(e.description));
    if (!e.location.empty()) out += ical_fold("LOCATION:" + ical_escape(e.location));
    out += "END:VEVENT\r\nEND:VCALENDAR\r\n";
    return out;
}

}  // namespace corvane
