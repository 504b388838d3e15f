#include "core/tools/catalogue.hpp"

#include <algorithm>
#include <variant>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/common/blocking.hpp"
#include "core/common/first_of.hpp"
#include "core/team/skills.hpp"
#include "core/tools/builtin_defs.hpp"
#include "core/tools/grants.hpp"
#include "core/tools/mcp_client.hpp"
#include "core/tools/mcp_servers.hpp"
#include "core/tools/names.hpp"
#include "core/tools/tool_state.hpp"

namespace corvane {

namespace asio = boost::asio;

namespace {

template <class T>
void push_unique(std::vector<T>& list, const T& value) {
    if (std::find(list.begin(), list.end(), value) == list.end()) list.push_back(value);
}

// One server's tools, or the reason it gave none.
struct Visit {
    std::vector<McpTool> tools;
    std::optional<std::string> failure;
};

asio::awaitable<Visit> visit_server(std::shared_ptr<McpHub> hub, std::string id, BlockingPool& blocking) {
    Visit visit;
    std::shared_ptr<McpConnection> connection;
    try {
        connection = co_await connect_mcp_server(hub, id, blocking);
    } catch (const boost::system::system_error& e) {
        if (e.code() == asio::error::operation_aborted) throw;
        visit.failure = e.what();
    } catch (const std::exception& e) {
        visit.failure = e.what();
    }
    if (!connection) co_return visit;
    try {
        visit.tools = co_await connection->list_tools();
    } catch (const boost::system::system_error& e) {
        if (e.code() == asio::error::operation_aborted) throw;
        visit.failure = mcp_list_tools_error(id, e.what()).what();
    } catch (const std::exception& e) {
        visit.failure = mcp_list_tools_error(id, e.what()).what();
    }
    co_return visit;
}

// The server's visit within the hub's answer limit; past it, its connection ends.
asio::awaitable<Visit> visit_in_time(std::shared_ptr<McpHub> hub, const std::string& id, BlockingPool& blocking) {
    asio::steady_timer timer(co_await asio::this_coro::executor, hub->answer_limit);
    auto visit = visit_server(hub, id, blocking);
    auto deadline = timer.async_wait(asio::use_awaitable);
    std::variant<Visit, std::monostate> outcome = co_await first_of(std::move(visit), std::move(deadline));
    if (auto* done = std::get_if<Visit>(&outcome)) co_return std::move(*done);
    if (auto stuck = take_mcp_connection(*hub, id)) stuck->close();
    Visit late;
    late.failure = fmt::format("no answer within {} s", std::chrono::duration<double>(hub->answer_limit).count());
    co_return late;
}

}  // namespace

asio::awaitable<ToolCatalogue> build_tool_catalogue(std::shared_ptr<McpHub> hub,
                                                    std::shared_ptr<const BuiltinContext> context,
                                                    const AgentEntry& agent, BlockingPool& blocking,
                                                    std::optional<bool> has_skills) {
    ToolCatalogue out;
    const ToolGrants grants = parse_tool_grants(agent.spec);

    std::shared_ptr<const AppPaths> paths = context->app_paths;
    if (has_skills) {
        if (*has_skills) out.tools.push_back(skills_load_tool());
    } else if (paths) {
        auto job = [paths, &agent] { return !skills_for_agent(*paths, agent).empty(); };
        if (co_await run_blocking(blocking, std::move(job))) out.tools.push_back(skills_load_tool());
    }

    std::vector<std::string> servers;
    if (grants.all_tools) {
        for (const auto& [id, server] : hub->servers)
            if (server.enabled) servers.push_back(id);
    } else {
        for (const auto& id : grants.mcp_servers) push_unique(servers, id);
        for (const auto& [id, tool] : grants.mcp_tools) push_unique(servers, id);
    }
    for (const std::string& id : servers) {
        Visit visit = co_await visit_in_time(hub, id, blocking);
        if (visit.failure) {
            out.notes.push_back(fmt::format("MCP server '{}' is not reachable: {}", id, *visit.failure));
            continue;
        }
        const bool whole = grants.all_tools || std::find(grants.mcp_servers.begin(), grants.mcp_servers.end(), id) !=
                                                   grants.mcp_servers.end();
        for (McpTool& tool : visit.tools) {
            if (!whole && std::find(grants.mcp_tools.begin(), grants.mcp_tools.end(), std::pair(id, tool.name)) ==
                              grants.mcp_tools.end())
                continue;
            ToolDef def;
            def.name = mcp_tool_name(id, tool.name);
            def.description = tool.description.value_or(std::string());
            def.parameters = std::move(tool.input_schema);
            out.tools.push_back(std::move(def));
        }
    }

    std::vector<std::string> groups;
    if (grants.all_tools)
        groups = available_builtin_groups(*context);
    else
        for (const auto& g : grants.builtin_groups) push_unique(groups, g);
    for (const std::string& group : groups)
        for (ToolDef& def : builtin_tool_group(*context, group)) out.tools.push_back(std::move(def));
    co_return out;
}

}  // namespace corvane
