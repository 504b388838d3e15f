#include "core/tools/command_tools.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/common/blocking.hpp"
#include "core/common/error.hpp"
#include "core/common/process.hpp"
#include "core/common/text.hpp"
#include "core/tools/agent_folders.hpp"
#include "core/tools/command_sandbox.hpp"
#include "core/tools/builtin_dispatch.hpp"
#include "core/tools/tool_args.hpp"
#include "core/tools/tool_state.hpp"

namespace corvane {

namespace asio = boost::asio;

namespace {
constexpr size_t kOutputLimit = 102400;
}  // namespace

asio::awaitable<std::string> run_tool_command(std::string program, std::vector<std::string> args,
                                              std::optional<std::string> cwd, const BuiltinContext& context,
                                              BlockingPool& blocking) {
    RunOptions options;
    options.argv.reserve(args.size() + 1);
    options.argv.push_back(std::move(program));
    for (auto& a : args) options.argv.push_back(std::move(a));
    if (cwd) options.cwd = *cwd;
    // The result never shows more than this of either stream.
    options.max_output = kOutputLimit + 1;
    options.timeout = std::chrono::duration_cast<std::chrono::milliseconds>(context.shell_timeout);
    std::vector<fs::path> hidden{context.data_dir, context.account_dir};
    RunResult run = co_await run_sandboxed(std::move(options), std::move(hidden), context.command_sandbox.get(), blocking);
    if (run.timed_out) throw Error(fmt::format("command timed out after {} s", context.shell_timeout.count()));
    std::string text = utf8_lossy(run.out);
    if (!run.err.empty()) {
        text += "\n[stderr]\n";
        text += utf8_lossy(run.err);
    }
    text += fmt::format("\n[exit {}]", run.status.code);
    if (text.size() > kOutputLimit) {
        std::string cut(utf8_cut(text, kOutputLimit));
        cut += "\n…[truncated]";
        text = std::move(cut);
    }
    co_return std::string(trim_whitespace(text));
}

asio::awaitable<std::string> shell_run_tool(const nlohmann::json& args, const BuiltinContext& context,
                                            const AgentSpec& agent, BlockingPool& blocking) {
    std::string cwd_arg = arg_text(args, "cwd");
    auto place = [&]() -> std::optional<std::string> {
        if (!cwd_arg.empty()) return resolve_agent_path(context, agent, cwd_arg);
        std::vector<std::string> folders = agent_folders(context, agent);
        if (folders.empty()) return std::nullopt;
        return folders.front();
    };
    std::optional<std::string> cwd = co_await run_blocking(blocking, std::move(place));
    std::vector<std::string> argv{"-c", arg_text(args, "command")};
    co_return co_await run_tool_command("sh", std::move(argv), std::move(cwd), context, blocking);
}

asio::awaitable<std::string> ssh_run_tool(const nlohmann::json& args, const BuiltinContext& context,
                                          BlockingPool& blocking) {
    // "--" ends ssh's options: a host or command that begins with "-" is never read as an option.
    std::vector<std::string> argv{"-o", "BatchMode=yes", "-o", "ConnectTimeout=10", "--",
                                  arg_text(args, "host"), arg_text(args, "command")};
    co_return co_await run_tool_command("ssh", std::move(argv), std::nullopt, context, blocking);
}

}  // namespace corvane
