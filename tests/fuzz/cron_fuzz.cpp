// Automation schedules as people type them. The first byte picks the minute compared with.
//
// Properties: a schedule never fails to be judged, and judging it twice gives the same answer; a
// schedule that is not five fields never matches.
#include "core/connectors/cron.hpp"
#include "fuzz/fuzz_support.hpp"

void corvane::fuzz::one_input(uint8_t choice, std::string_view text) {
    const CronTime t{choice % 60, choice % 24, 1 + choice % 31, 1 + choice % 12, choice % 7};
    const bool first = cron_matches(text, t);
    if (cron_matches(text, t) != first) broken("the same schedule judged two ways", text);
    size_t fields = 0;
    bool in_field = false;
    for (char c : text) {
        const bool blank = c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
        if (!blank && !in_field) ++fields;
        in_field = !blank;
    }
    if (fields != 5 && first) broken("a schedule of other than five fields matched", text);
}
