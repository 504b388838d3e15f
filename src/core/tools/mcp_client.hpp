// Our MCP client: JSON-RPC 2.0 over a transport (a stdio child's pipes, or streamable HTTP), with
// the initialisation handshake (protocol "2025-06-18"), tools/list with paging and tools/call.
//
// Requests are numbered and answers matched by id, so any number may be in flight on one connection
// from any thread. Lines or bodies that are not JSON are skipped. When the transport ends, every
// waiting request fails with the reason. Server requests get the protocol's default answers (ping
// is answered, everything else "Method not found"); notifications are ignored.
//
// A connection ends its transport when its last holder lets it go (a stdio server: input closed,
// 2 s, SIGTERM, 2 s, SIGKILL, reaped); close() ends it at once.
#pragma once
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

namespace corvane {

class HttpClient;

// The protocol version this program speaks, as a client of tool servers and as the node's own MCP server.
inline constexpr std::string_view kMcpProtocolVersion = "2025-06-18";

struct McpTool {
    std::string name;
    std::optional<std::string> description;
    nlohmann::json input_schema = nlohmann::json::object();
};

struct McpCallResult {
    std::vector<nlohmann::json> content;  // the content items as sent
    std::optional<nlohmann::json> structured_content;
    std::optional<bool> is_error;
};

// Where a connection's incoming messages go. Made by the connection; transports hold it.
class McpInbox;

// How one connection reaches its server.
class McpTransport {
public:
    virtual ~McpTransport() = default;
    // Starts delivering what the server sends to the inbox.
    virtual void start(std::shared_ptr<McpInbox> inbox) = 0;
    // Sends one message (compact JSON). Throws Error when it cannot be sent. `answered`, when given,
    // tells whether the request's answer has arrived: a transport that reads the answer itself may
    // stop reading then.
    virtual boost::asio::awaitable<void> send(std::string message, std::function<bool()> answered) = 0;
    // Whether a request's answer has always arrived by the time send() returns (HTTP).
    virtual bool answers_within_send() const = 0;
    // Ends the transport. `at_once`: a child process is killed now; else it is asked to end first.
    virtual void close(bool at_once) = 0;
};

class McpConnection {
public:
    // Runs the initialisation over the transport and gives the ready connection. Throws Error with
    // the reason on failure, ending the transport at once.
    static boost::asio::awaitable<std::shared_ptr<McpConnection>> open(std::unique_ptr<McpTransport> transport);

    // Every tool the server lists, page after page, in the server's order.
    boost::asio::awaitable<std::vector<McpTool>> list_tools();
    // Calls a tool; `arguments` is sent only when given (an object).
    boost::asio::awaitable<McpCallResult> call_tool(std::string name, std::optional<nlohmann::json> arguments);

    // Ends the connection now: waiting and later requests fail, a child process is killed.
    void close();

    ~McpConnection();
    McpConnection(const McpConnection&) = delete;
    McpConnection& operator=(const McpConnection&) = delete;

    McpConnection(std::unique_ptr<McpTransport> transport, std::shared_ptr<McpInbox> inbox);

private:
    boost::asio::awaitable<nlohmann::json> request(std::string method, nlohmann::json params);
    boost::asio::awaitable<void> notify(std::string method);

    std::unique_ptr<McpTransport> transport_;
    std::shared_ptr<McpInbox> inbox_;
};

// The transports.

// Streamable HTTP to `url`: POSTs of JSON-RPC messages, answers as JSON or server-sent events, the
// session id kept, "Authorization: Bearer <token>" on every request when a token is given.
std::unique_ptr<McpTransport> mcp_http_transport(std::string url, std::optional<std::string> bearer,
                                                 std::shared_ptr<HttpClient> client,
                                                 boost::asio::any_io_executor executor);

}  // namespace corvane
