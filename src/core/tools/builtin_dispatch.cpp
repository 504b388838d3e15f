#include "core/tools/builtin_dispatch.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/common/blocking.hpp"
#include "core/common/error.hpp"
#include "core/chat_search/chat_search.hpp"
#include "core/tools/browser_tools.hpp"
#include "core/tools/command_tools.hpp"
#include "core/tools/desktop_tools.hpp"
#include "core/tools/file_tools.hpp"
#include "core/tools/memory_tools.hpp"
#include "core/tools/time_tools.hpp"
#include "core/tools/tool_args.hpp"
#include "core/tools/tool_state.hpp"
#include "core/team/agents.hpp"

namespace corvane {

namespace asio = boost::asio;

asio::awaitable<std::string> run_builtin_tool(std::string group, std::string tool, nlohmann::json args,
                                              const BuiltinContext& context, const AgentEntry& agent,
                                              BlockingPool& blocking) {
    if (group == "files" && is_file_tool(tool)) {
        auto job = [&] { return run_file_tool(tool, args, context, agent.spec); };
        co_return co_await run_blocking(blocking, std::move(job));
    }
    if (group == "shell" && tool == "run") co_return co_await shell_run_tool(args, context, agent.spec, blocking);
    if (group == "ssh" && tool == "run") co_return co_await ssh_run_tool(args, context, blocking);
    if (group == "memory" && is_memory_fact_tool(tool)) {
        auto job = [&] { return run_memory_fact_tool(tool, args, context, agent); };
        co_return co_await run_blocking(blocking, std::move(job));
    }
    if (group == "skills" && tool == "load") {
        auto job = [&] { return run_skills_load(args, context, agent); };
        co_return co_await run_blocking(blocking, std::move(job));
    }
    if (group == "time" && tool == "now") co_return time_now_text(now());
    if (group == "browser" && tool == "read_page") co_return co_await read_page_tool(args, context, blocking);
    if (group == "browser" && tool == "fetch") co_return co_await fetch_tool(args, context);
    if (group == "browser" && tool == "screenshot") co_return co_await screenshot_tool(args, context, blocking);
    if (group == "memory" && (tool == "search_chats" || tool == "read_chat")) {
        const AppPaths paths = tool_paths(context);
        auto job = [&]() -> std::string {
            if (tool == "search_chats")
                return search_chats_tool(paths, agent.slug, agent.spec, arg_text(args, "query"), arg_count(args, "days", 30),
                                         arg_text(args, "agent"));
            return read_chat_tool(paths, agent.slug, agent.spec, arg_text(args, "id"), arg_count(args, "max_chars", 40000));
        };
        co_return co_await run_blocking(blocking, std::move(job));
    }
    if (group == "desktop" && is_desktop_tool(tool)) co_return co_await run_desktop_tool(tool, std::move(args), blocking);
    for (const BuiltinToolSet& set : context.more_tools)
        if (set.has(group, tool)) co_return co_await set.run(tool, std::move(args), context, blocking);
    throw Error(fmt::format("unknown built-in tool {}/{}", group, tool));
}

}  // namespace corvane
