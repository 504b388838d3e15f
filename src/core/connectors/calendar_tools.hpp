// The built-in calendar tools of the time group: builtin__time__calendar_events (the agenda of a
// span) and builtin__time__calendar_add (one new entry), over the calendars of the tool context.
#pragma once
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json_fwd.hpp>

namespace corvane {

struct BuiltinContext;
class BlockingPool;

bool is_calendar_tool(std::string_view tool);

// The tool's result text; throws Error with the failing step's text.
boost::asio::awaitable<std::string> run_calendar_tool(std::string tool, nlohmann::json args,
                                                      const BuiltinContext& context, BlockingPool& blocking);

}  // namespace corvane
