// The built-in tools' dispatch: one call of a built-in tool, dispatched by its group and tool words
// (compared exactly), carried out, and answered with a result text or an Error whose text the model
// reads. It checks no grant or approval (the catalogue and the agent loop do) and keeps no state.
// File work runs on the blocking pool, one job per call; commands are child processes.
#pragma once
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json_fwd.hpp>

namespace corvane {

struct AgentEntry;
struct BuiltinContext;
class BlockingPool;

// The result text of the call; throws Error with the text of the failing step, or "unknown built-in
// tool <group>/<tool>" for a pair it does not know. File work goes to `blocking`. The context, the
// agent and the pool must outlive the call.
boost::asio::awaitable<std::string> run_builtin_tool(std::string group, std::string tool, nlohmann::json args,
                                                     const BuiltinContext& context, const AgentEntry& agent,
                                                     BlockingPool& blocking);

// Runs a program for an agent, inside the command sandbox (core/tools/command_sandbox.hpp: the data
// and account folders masked, a network of its own) with null input and the context's time-out, and
// gives its standard output, then
// "\n[stderr]\n" and its standard error when there is any, then "\n[exit N]" (-1 for a signal); cut
// at 102,400 bytes with "\n…[truncated]" and trimmed. A non-zero exit is a result, not an error.
// Throws the operating system's text when it cannot start, "command timed out after N s" when the
// time-out passes (everything it started is ended then), the sandbox's refusal when the sandbox cannot
// be made here (nothing runs then).
boost::asio::awaitable<std::string> run_tool_command(std::string program, std::vector<std::string> args,
                                                     std::optional<std::string> cwd, const BuiltinContext& context,
                                                     BlockingPool& blocking);

}  // namespace corvane
