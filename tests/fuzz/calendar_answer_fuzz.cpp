// Calendar servers' answers to a listing, as the calendar client reads them: the first byte picks a
// CalDAV calendar-query answer or a Google events answer.
//
// Properties: nothing fails; every entry is named after its calendar; a Google event without a text
// "summary" is "(no title)".
#include <nlohmann/json.hpp>

#include "core/connectors/calendar.hpp"
#include "fuzz/fuzz_support.hpp"

void corvane::fuzz::one_input(uint8_t choice, std::string_view body) {
    if (choice & 1) {
        for (const CalendarEntry& e : caldav_answer_entries(body, "C"))
            if (e.calendar != "C") broken("an entry of another calendar", body);
        return;
    }
    const nlohmann::json value = nlohmann::json::parse(body, nullptr, false);
    if (value.is_discarded() || !value.is_object()) return;
    auto items = value.find("items");
    if (items == value.end() || !items->is_array()) return;
    for (const nlohmann::json& item : *items) {
        const CalendarEntry e = google_event_entry(item, "G");
        if (e.calendar != "G") broken("an entry of another calendar", body);
        if (!item.is_object() || !item.contains("summary") || !item["summary"].is_string())
            if (e.title != "(no title)") broken("a title without a summary", body);
    }
}
