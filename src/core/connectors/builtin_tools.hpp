// The built-in tools the connectors carry out, as run_builtin_tool takes them (BuiltinContext
// more_tools): the e-mail group's and the time group's calendar tools.
#pragma once
#include <vector>

#include "core/tools/tool_state.hpp"

namespace corvane {

std::vector<BuiltinToolSet> connector_tool_sets();

}  // namespace corvane
