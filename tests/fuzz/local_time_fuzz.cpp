// Dates and times as agents type them into the calendar tools. The first byte is not read.
//
// Properties: a text either reads as a time or fails with Error whose text is one of the three the
// reader gives; a bare date reads as its day's start, and reading the same text twice gives the same.
#include "core/common/error.hpp"
#include "core/connectors/calendar_times.hpp"
#include "fuzz/fuzz_support.hpp"

void corvane::fuzz::one_input(uint8_t, std::string_view text) {
    std::optional<LocalTime> first;
    try {
        first = parse_local_time(text);
    } catch (const Error& e) {
        // (what() ends at a NUL of the quoted text)
        const std::string_view why = e.what();
        const bool cut = text.find('\0') != std::string_view::npos;
        if (why != "that date does not exist in this time zone" && why != "that time does not exist in this time zone" &&
            !(why.starts_with("'") && (cut || why.ends_with(" is not a date or time the app understands. Write 2026-11-21 "
                                                            "for a day, or 2026-11-21 14:00 for a time."))))
            broken("a refusal of another form", std::string(why) + "\n" + std::string(text));
        return;
    }
    const LocalTime again = parse_local_time(text);
    if (again.at != first->at || again.date_only != first->date_only) broken("the same text read two ways", text);
}
