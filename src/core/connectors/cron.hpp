// The five-field schedules of timed automations: whether a schedule matches a minute of local time.
//
// Fields: minute, hour, day of month, month, day of week (0 = Sunday ... 6). A field is parts
// joined by ","; a part is "*", a number "n", a range "a-b" (an empty or unreadable side counts as
// 0), each with an optional "/step" (empty or unreadable: 1). A step counts from the low end, "*"
// is 0 to 59 in every field, and "n/s" runs from n up to 59. Numbers may carry a leading "+" or "-"
// and are not held against their field's range: a number outside it never matches. A step of 0
// matches nothing. Day of month and day of week must both match.
//
// Never fails: a schedule it cannot read (not five fields, names, empty parts) never matches.
#pragma once
#include <string_view>

#include "core/common/times.hpp"

namespace corvane {

// The broken-down local time a schedule is compared with.
struct CronTime {
    int minute = 0;   // 0-59
    int hour = 0;     // 0-23
    int day = 1;      // 1-31
    int month = 1;    // 1-12
    int weekday = 0;  // days since Sunday, 0-6
};

// The moment in this computer's local time zone (the TZ variable honoured).
CronTime local_cron_time(SysTime t);

bool cron_matches(std::string_view schedule, const CronTime& t);

}  // namespace corvane
