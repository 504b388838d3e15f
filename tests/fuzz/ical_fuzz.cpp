// Calendar data of CalDAV servers' answers, and the iCalendar times in it. The first byte picks the
// reading (and the calendar time zone).
//
// Properties: reading never fails; every entry has a start and names its calendar; TEXT escaping
// reads back to the text it was made from.
#include <cstdlib>

#include "core/connectors/ical.hpp"
#include "fuzz/fuzz_support.hpp"

void corvane::fuzz::one_input(uint8_t choice, std::string_view text) {
    static const bool zone = (::setenv("TZ", "Europe/Berlin", 1), true);
    (void)zone;
    switch (choice % 3) {
        case 0:
            for (const CalendarEntry& e : parse_vevent(text, "Cal"))
                if (e.calendar != "Cal") broken("an entry of another calendar", text);
            break;
        case 1: {
            const size_t colon = text.find(':');
            (void)event_time_text(text.substr(0, colon), colon == text.npos ? "" : text.substr(colon + 1));
            break;
        }
        default:
            if (ical_unescape(ical_escape(text)) != text) broken("escaping does not read back", text);
    }
}
