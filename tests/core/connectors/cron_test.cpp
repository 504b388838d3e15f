// Five-field schedules against minutes of local time.
#include <gtest/gtest.h>

#include "core/connectors/cron.hpp"
#include "support/scoped_env.hpp"

namespace corvane {
namespace {

// 2026-11-23 is a Monday.
CronTime at(int day, int hour, int minute, int month = 11, int weekday = -1) {
    if (weekday < 0) weekday = (1 + (day - 23) % 7 + 7) % 7;  // from Monday the 23rd
    return CronTime{minute, hour, day, month, weekday};
}

TEST(Cron, SchedulesMatchTheirMinutes) {
    struct Case {
        const char* schedule;
        CronTime t;
        bool match;
    } cases[] = {
        {"* * * * *", at(23, 3, 17), true},
        {"0 * * * *", at(23, 3, 0), true},
        {"0 * * * *", at(23, 3, 1), false},
        {"0 7 * * 1-5", at(23, 7, 0), true},                  // Monday
        {"0 7 * * 1-5", at(28, 7, 0), false},                 // Saturday
        {"30 18 * * 0", at(29, 18, 30), true},                // Sunday
        {"30 18 * * 7", at(29, 18, 30), false},               // Sunday is only 0
        {"0 9 1 * 1", at(1, 9, 0, 12, 1), true},              // a first that is a Monday
        {"0 9 1 * 1", at(1, 9, 0, 11, 0), false},             // a first that is a Sunday: both must match
        {"0,30 9-17 * * *", at(23, 17, 30), true},
        {"0,30 9-17 * * *", at(23, 18, 0), false},
        {"*/15 * * * *", at(23, 3, 45), true},
        {"*/15 * * * *", at(23, 3, 50), false},
        {"5/15 * * * *", at(23, 3, 50), true},                // n/s runs from n up to 59
        {"5/15 * * * *", at(23, 3, 0), false},
        {"3/6 * * * *", at(23, 3, 9), true},
        {"10-30/10 * * * *", at(23, 3, 30), true},
        {"10-30/10 * * * *", at(23, 3, 40), false},
        {"* * */2 * *", at(2, 3, 0, 12, 3), true},            // "*" starts at 0: the even days
        {"* * */2 * *", at(1, 3, 0, 12, 2), false},
        {"* * * */3 *", at(1, 3, 0, 12, 2), true},            // March, June, September, December
        {"+5 * * * *", at(23, 3, 5), true},
        {"5/x * * * *", at(23, 3, 5), true},                  // an unreadable step is 1
        {"5/x * * * *", at(23, 3, 20), false},
        {"-5 * * * *", at(23, 3, 3), true},                   // 0 to 5
        {"5- * * * *", at(23, 3, 5), false},                  // 5 to 0: nothing
        {"*/0 * * * *", at(23, 3, 0), false},                 // a step of 0 matches nothing
        {"0 25 * * *", at(23, 1, 0), false},
        {"0 7 * * MON", at(23, 7, 0), false},
        {"0 7 * *", at(23, 7, 0), false},                     // four fields
        {"0 7 * * * *", at(23, 7, 0), false},                 // six fields
        {"  0\t7 *\n* *  ", at(23, 7, 0), true},              // any white space between and around
        {"0,,5 * * * *", at(23, 3, 5), true},                 // an empty part matches nothing, the next may
        {"++5 * * * *", at(23, 3, 5), false},                 // one sign at most
        {"+-5 * * * *", at(23, 3, 3), true},                  // a range from "+" (0) to 5
        {"", at(23, 3, 5), false},
    };
    for (const Case& c : cases) EXPECT_EQ(cron_matches(c.schedule, c.t), c.match) << c.schedule;
}

TEST(Cron, LocalTimeFollowsTheZone) {
    ScopedEnv zone("TZ", "Europe/Berlin");
    // 2026-11-23T06:30:00Z is 07:30 in Berlin on a Monday.
    const SysTime t{std::chrono::seconds(1795415400)};
    const CronTime local = local_cron_time(t);
    EXPECT_EQ(local.hour, 7);
    EXPECT_EQ(local.minute, 30);
    EXPECT_EQ(local.day, 23);
    EXPECT_EQ(local.month, 11);
    EXPECT_EQ(local.weekday, 1);
}

}  // namespace
}  // namespace corvane
