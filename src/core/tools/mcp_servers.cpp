#include "core/tools/mcp_servers.hpp"

#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "core/common/blocking.hpp"
#include "core/common/error.hpp"
#include "core/common/http_client.hpp"
#include "core/tools/mcp_client.hpp"
#include "core/tools/tool_state.hpp"

namespace corvane {

namespace asio = boost::asio;

namespace {

std::shared_ptr<McpConnection> cached(McpHub& hub, const std::string& id) {
    std::lock_guard lock(hub.connections_mutex);
    auto it = hub.connections.find(id);
    return it == hub.connections.end() ? nullptr : it->second;
}

void cache(McpHub& hub, const std::string& id, const std::shared_ptr<McpConnection>& connection) {
    std::shared_ptr<McpConnection> replaced;  // let go after the lock, so its closing runs outside it
    std::lock_guard lock(hub.connections_mutex);
    auto& slot = hub.connections[id];
    replaced = std::move(slot);
    slot = connection;
}

// Runs the initialisation; a failure becomes `wrap`'s text around the reason. Cancellation (the
// catalogue's time limit) passes through unchanged.
template <class Wrap>
asio::awaitable<std::shared_ptr<McpConnection>> initialise(std::unique_ptr<McpTransport> transport, Wrap wrap) {
    try {
        co_return co_await McpConnection::open(std::move(transport));
    } catch (const Error& e) {
        throw wrap(e.what());
    }
}

// The error texts around a failure of one server: "MCP '<id>' start failed: <error>", "... connect
// failed: ...", "... list tools: ...".
Error mcp_start_error(std::string_view server_id, std::string_view error) {
    return Error(fmt::format("MCP '{}' start failed: {}", server_id, error));
}

// How long a failed start waits for the rest of what its server printed. The server has been killed
// by then; only a process it started in a group of its own could still hold the pipe.
constexpr auto kPrintedWait = std::chrono::seconds(1);

std::string joined_lines(const std::vector<std::string>& lines) {
    std::string out;
    for (const auto& line : lines) {
        if (!out.empty()) out += " / ";
        out += line;
    }
    return out;
}

void log_printed(std::string_view id, const std::vector<std::string>& lines) {
    if (!lines.empty()) spdlog::warn("MCP '{}' failed to start; it printed: {}", id, joined_lines(lines));
}

// The stdio form of `initialise`: a failure's text ends in what the server printed last.
asio::awaitable<std::shared_ptr<McpConnection>> initialise_stdio(std::unique_ptr<McpTransport> transport,
                                                                 std::shared_ptr<McpPrinted> printed, std::string id) {
    std::string failure;
    try {
        co_return co_await McpConnection::open(std::move(transport));
    } catch (const Error& e) {
        failure = e.what();
    } catch (...) {
        log_printed(id, printed->lines());
        throw;
    }
    const std::vector<std::string> lines = co_await printed->lines_at_end(kPrintedWait);
    log_printed(id, lines);
    if (!lines.empty()) {
        if (!failure.ends_with('.')) failure += '.';
        failure += " It printed: " + joined_lines(lines);
    }
    throw mcp_start_error(id, failure);
}

}  // namespace

namespace {

Error mcp_connect_error(std::string_view server_id, std::string_view error) {
    return Error(fmt::format("MCP '{}' connect failed: {}", server_id, error));
}

}  // namespace

Error mcp_list_tools_error(std::string_view server_id, std::string_view error) {
    return Error(fmt::format("MCP '{}' list tools: {}", server_id, error));
}

asio::awaitable<std::shared_ptr<McpConnection>> connect_mcp_server(std::shared_ptr<McpHub> hub, std::string id,
                                                                   BlockingPool& blocking) {
    if (auto existing = cached(*hub, id)) co_return existing;
    auto it = hub->servers.find(id);
    if (it == hub->servers.end()) throw Error(fmt::format("no MCP server '{}' in config", id));
    const McpServerConfig& server = it->second;
    if (!server.enabled) throw Error(fmt::format("MCP server '{}' is disabled", id));
    auto executor = co_await asio::this_coro::executor;

    std::shared_ptr<McpConnection> connection;
    if (server.kind == McpServerKind::http) {
        if (!server.url) throw Error(fmt::format("MCP server '{}': url missing", id));
        std::optional<std::string> bearer;
        if (server.auth) {
            std::string token = resolve_secret_ref(hub->secrets, *server.auth);
            if (!token.empty()) bearer = std::move(token);
        }
        auto transport = mcp_http_transport(*server.url, std::move(bearer), hub->http_client, executor);
        auto connect_error = [&](std::string_view why) { return mcp_connect_error(id, why); };
        connection = co_await initialise(std::move(transport), connect_error);
    } else {
        if (!server.command) throw Error(fmt::format("MCP server '{}': command missing", id));
        auto prepare = [hub, id, &server] { return mcp_stdio_command(*hub, id, server); };
        ChildOptions options = co_await run_blocking(blocking, std::move(prepare));
        auto printed = std::make_shared<McpPrinted>(executor);
        std::unique_ptr<McpTransport> transport;
        try {
            transport = start_mcp_stdio_transport(std::move(options), executor, printed);
        } catch (const Error& e) {
            throw Error(fmt::format("{} ({})", e.what(), *server.command), e.status());
        }
        connection = co_await initialise_stdio(std::move(transport), printed, id);
    }
    cache(*hub, id, connection);
    co_return connection;
}

std::shared_ptr<McpConnection> take_mcp_connection(McpHub& hub, const std::string& id) {
    std::lock_guard lock(hub.connections_mutex);
    auto it = hub.connections.find(id);
    if (it == hub.connections.end()) return nullptr;
    std::shared_ptr<McpConnection> removed = std::move(it->second);
    hub.connections.erase(it);
    return removed;
}

void close_mcp_connections(McpHub& hub) {
    std::map<std::string, std::shared_ptr<McpConnection>> taken;
    {
        std::lock_guard lock(hub.connections_mutex);
        taken.swap(hub.connections);
    }
    for (auto& [id, connection] : taken) connection->close();
}

void forget_mcp_connection(McpHub& hub, const std::string& id) {
    // Let go outside the lock: the last reference closes the connection.
    std::shared_ptr<McpConnection> removed = take_mcp_connection(hub, id);
}

}  // namespace corvane
