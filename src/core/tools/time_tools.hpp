// The time group's clock: builtin__time__now. (The calendar tools of the group live with the
// calendar connections.)
#pragma once
#include <string>

#include "core/common/times.hpp"

namespace corvane {

// "utc: <t in UTC, ending +00:00>\nlocal: <t in the local zone with its offset>", both RFC 3339 with
// the fewest fraction digits that show the time exactly.
std::string time_now_text(SysTime t);

}  // namespace corvane
