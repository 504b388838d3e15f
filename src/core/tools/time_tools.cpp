/*
 * Writes one instant as two labelled lines, UTC before local time.
 */
#include "core/tools/time_tools.hpp"

namespace corvane {

std::string time_now_text(SysTime t) { return "utc: " + rfc3339(t) + "\nlocal: " + rfc3339_local(t); }

}  // namespace corvane
