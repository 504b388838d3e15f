// Calendar data of CalDAV servers' answers, and the iCalendar times in it; the text of a new entry.
// The first byte picks the reading (and the calendar time zone).
//
// Properties: reading never fails; every entry has a start and names its calendar; TEXT escaping
// reads back to the text it was made from, its line breaks as line feeds and its other control
// characters but the tab gone; a new entry's text has only whole lines of at most 75 octets, folded
// between characters, and reads back as the one entry it was made from (bytes that are not UTF-8
// mended).
#include <chrono>
#include <cstdlib>

#include "core/common/text.hpp"
#include "core/connectors/ical.hpp"
#include "fuzz/fuzz_support.hpp"

namespace {

using namespace corvane;
using corvane::fuzz::broken;

// What a text reads back as after escaping.
// The text a written field reads back as, before a reader mends what is not UTF-8 (the reader mends
// a line once it is unfolded).
std::string as_read_back(std::string_view text) {
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c == '\r') {
            if (i + 1 < text.size() && text[i + 1] == '\n') ++i;
            out += '\n';
        } else if (c == '\n' || c == '\t' || (c >= 0x20 && c != 0x7F)) {
            out += static_cast<char>(c);
        }
    }
    return out;
}

void check_new_entry(uint8_t choice, std::string_view text) {
    // Title, description and location are the pieces between the first two "|".
    const size_t one = text.find('|');
    const size_t two = one == text.npos ? text.npos : text.find('|', one + 1);
    NewEntryText entry;
    entry.title = std::string(text.substr(0, one));
    if (one != text.npos) entry.description = std::string(text.substr(one + 1, two == text.npos ? text.npos : two - one - 1));
    if (two != text.npos) entry.location = std::string(text.substr(two + 1));
    entry.start = SysTime(std::chrono::seconds(1795219200));
    entry.end = entry.start + std::chrono::hours(1);
    entry.all_day = (choice & 4) != 0;
    entry.uid = "u-1";
    entry.now = entry.start;
    const std::string written = new_entry_ical(entry);

    const bool utf8 = utf8_valid(text);
    for (size_t pos = 0; pos < written.size();) {
        const size_t end = written.find("\r\n", pos);
        if (end == std::string::npos) broken("a line without CR LF", written);
        const std::string_view line = std::string_view(written).substr(pos, end - pos);
        if (line.size() > 75) broken("a line longer than 75 octets", written);
        if (line.find_first_of("\r\n") != std::string_view::npos) broken("a bare line break", written);
        // A continued line begins with the fold's blank, then a whole character.
        if (utf8 && line.starts_with(' ') && line.size() > 1 && (static_cast<unsigned char>(line[1]) & 0xC0) == 0x80)
            broken("a fold inside a character", written);
        pos = end + 2;
    }
    const std::vector<CalendarEntry> read = parse_vevent(written, "Cal");
    if (read.size() != 1) broken("the entry does not read back as one", written);
    if (read[0].title != utf8_lossy(as_read_back(entry.title))) broken("the title does not read back", written);
    const std::string description = utf8_lossy(as_read_back(entry.description));
    if (read[0].description.value_or("") != description) broken("the description does not read back", written);
    const std::string location = utf8_lossy(as_read_back(entry.location));
    if (read[0].location.value_or("") != location) broken("the location does not read back", written);
}

}  // namespace

void corvane::fuzz::one_input(uint8_t choice, std::string_view text) {
    static const bool zone = (::setenv("TZ", "Europe/Berlin", 1), true);
    (void)zone;
    switch (choice % 4) {
        case 0:
            for (const CalendarEntry& e : parse_vevent(text, "Cal"))
                if (e.calendar != "Cal") broken("an entry of another calendar", text);
            break;
        case 1: {
            const size_t colon = text.find(':');
            (void)event_time_text(text.substr(0, colon), colon == text.npos ? "" : text.substr(colon + 1));
            break;
        }
        case 2:
            if (ical_unescape(ical_escape(text)) != as_read_back(text)) broken("escaping does not read back", text);
            break;
        default:
            check_new_entry(choice, text);
    }
}
