/*
 * Pairs each connector's runner with a test of group and tool name: mail tools answer under
 * "email", calendar tools under "time", and other pairs are declined so they can be sought
 * elsewhere.
 */
#include "core/connectors/builtin_tools.hpp"

#include "core/connectors/calendar_tools.hpp"
#include "core/connectors/mail_tools.hpp"

namespace corvane {

std::vector<BuiltinToolSet> connector_tool_sets() {
    BuiltinToolSet mail;
    mail.has = [](std::string_view group, std::string_view tool) { return group == "email" && is_mail_tool(tool); };
    mail.run = run_mail_tool;
    BuiltinToolSet calendar;
    calendar.has = [](std::string_view group, std::string_view tool) {
        return group == "time" && is_calendar_tool(tool);
    };
    calendar.run = run_calendar_tool;
    return {std::move(mail), std::move(calendar)};
}

}  // namespace corvane
