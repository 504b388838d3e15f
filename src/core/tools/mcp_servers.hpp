// Connections to the configured MCP tool servers ([mcp.<id>] of config.toml), opened on demand and
// kept in the hub's cache so that every later listing and call of any turn reuses them.
//
// A stdio server is a child process started from its command (the managed Node.js and uv runtimes
// first on its PATH, "secret:<name>" values of its environment resolved); an http server is reached
// over streamable HTTP with an optional bearer token. The cache lock is never held while connecting;
// two callers that find no connection at once both connect, and the later one stays cached. A
// connection that is not cached (a failed or abandoned start) ends at once.
#pragma once
#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "core/common/error.hpp"
#include "core/common/process.hpp"

namespace corvane {

class BlockingPool;
struct McpHub;
struct McpServerConfig;
class McpConnection;
class McpTransport;

// The cached connection for the server id, or a new one (then cached). Throws Error with the text
// the person or the model reads: "no MCP server '<id>' in config", "MCP server '<id>' is disabled",
// a missing url or command, a missing runtime, "MCP '<id>' connect failed: ...", "MCP '<id>' start
// failed: ...", or the operating system's text and the command when the program cannot start
// ("No such file or directory (<command>)"). When a stdio server fails to start and wrote to its
// standard error, its start failure ends in "It printed: <lines joined by " / ">", and those lines
// are logged once as a warning.
// The look-ups of a stdio server's command and runtimes run on `blocking`.
boost::asio::awaitable<std::shared_ptr<McpConnection>> connect_mcp_server(std::shared_ptr<McpHub> hub,
                                                                           std::string id, BlockingPool& blocking);

// The error of a server whose tools cannot be listed: "MCP '<id>' list tools: <error>".
Error mcp_list_tools_error(std::string_view server_id, std::string_view error);

// Drops the id's connection from the cache; it ends when its last holder lets it go.
void forget_mcp_connection(McpHub& hub, const std::string& id);
// The same, handing the dropped connection (if any) to the caller.
std::shared_ptr<McpConnection> take_mcp_connection(McpHub& hub, const std::string& id);
// Closes every cached connection at once (a stdio server is killed and reaped on the connection's
// executor) and empties the cache. The node calls it before its runtime stops, so that no connection
// is left to close itself later on an executor that is gone.
void close_mcp_connections(McpHub& hub);

// How a configured stdio server is started: the managed program for a bare runtime command, its
// arguments, and its environment (the managed runtimes first on PATH, "secret:<name>" values
// resolved). Throws the missing-runtime text. Blocking work (it looks at the file system). The
// caller has checked that the server is enabled and has a command.
ChildOptions mcp_stdio_command(const McpHub& hub, const std::string& id, const McpServerConfig& server);

// What a stdio server wrote last to its standard error: its last lines that are not blank, at most
// kMcpPrintedLines of them within kMcpPrintedBytes (a longer line is cut), bytes that are not UTF-8
// as U+FFFD. Its transport reads the pipe to its end for the server's whole life (an unread pipe
// would stop the server) and keeps only these; they are shown when the server fails to start.
inline constexpr size_t kMcpPrintedLines = 5;
inline constexpr size_t kMcpPrintedBytes = 1024;

class McpPrinted {
public:
    explicit McpPrinted(const boost::asio::any_io_executor& executor);
    ~McpPrinted();
    McpPrinted(const McpPrinted&) = delete;
    McpPrinted& operator=(const McpPrinted&) = delete;

    void push(std::string line);
    // The pipe has ended: nothing more comes.
    void end();
    // The lines kept so far, oldest first.
    std::vector<std::string> lines() const;
    // The lines once the pipe has ended, or those kept when `limit` passes first (a process the server
    // started elsewhere may still hold the pipe).
    boost::asio::awaitable<std::vector<std::string>> lines_at_end(std::chrono::milliseconds limit);

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// The stdio transport over a child started from `options`; what the child writes to its standard
// error goes to `printed` (the options pipe it). Throws the system's text when the program cannot
// start.
std::unique_ptr<McpTransport> start_mcp_stdio_transport(ChildOptions options,
                                                        const boost::asio::any_io_executor& executor,
                                                        std::shared_ptr<McpPrinted> printed);

}  // namespace corvane
