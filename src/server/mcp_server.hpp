// The node's own MCP endpoint: POST /mcp, plain request and answer (no session, no event stream).
// An outside program presents one of the person's access keys and lists, asks and reads the agents
// through four tools (mcp_tools.cpp).
//
// Order of checks on a request: the router's body limit (413), a foreign Origin (403, against DNS
// rebinding), the key (401), then the body is read as JSON-RPC: one message or a batch, answered in
// order. Every object written keeps its members in byte order (nlohmann::json's own map).
#pragma once
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "core/config/paths.hpp"
#include "core/config/secrets.hpp"
#include "server/api/http.hpp"

namespace corvane {

struct NodeContext;
struct EngineState;
class BlockingPool;

// What one request works with: the engine state taken when it came in, the label of the key it
// presented, and the pool for blocking work.
struct McpCall {
    std::shared_ptr<EngineState> state;
    std::string label;
    std::shared_ptr<BlockingPool> blocking;
};

inline constexpr std::string_view kMcpProtocolVersion = "2025-06-18";
inline constexpr int kRpcParseError = -32700;
inline constexpr int kRpcInvalidRequest = -32600;
inline constexpr int kRpcMethodNotFound = -32601;
inline constexpr int kRpcInvalidParams = -32602;
inline constexpr int kRpcKeyRequired = -32001;
inline constexpr int kRpcForbiddenOrigin = -32003;

// {"id", "jsonrpc": "2.0", "result"}
nlohmann::json rpc_result(const nlohmann::json& id, nlohmann::json result);
// {"error": {"code", "message"}, "id", "jsonrpc": "2.0"}
nlohmann::json rpc_error(const nlohmann::json& id, int code, std::string_view message);
// The error answer as a whole HTTP answer, status 200.
http::Response rpc_error_answer(const nlohmann::json& id, int code, std::string_view message);
// A success answer whose result is a tool result with one text item and "isError".
nlohmann::json tool_text_result(const nlohmann::json& id, std::string_view text, bool is_error);

// The label of the access key in the request's "authorization: Bearer <key>" among `keys` (the
// keeper's, in memory); nothing when there is no such key. No file work.
std::optional<std::string> check_mcp_key(const SecretsKeeper::LabelledKeys& keys, const http::Headers& headers);

// Makes the engine state's kept access keys those of secrets.toml as it stands: one stat on the
// calling (io) thread, and a read on `blocking` only when the file changed since the keys were read.
// False when the file cannot be read (the keys kept stay as they were).
http::asio::awaitable<bool> keep_access_keys_current(std::shared_ptr<EngineState> state, BlockingPool& blocking);

// One message's answer, or nothing for a notification.
http::asio::awaitable<std::optional<nlohmann::json>> handle_mcp_message(const McpCall& call,
                                                                        const nlohmann::json& message);

// The answer text to a body that is one ping whose members are all plain strings and integers (the
// same bytes the full reading writes); nothing for any other body, which is read in full.
std::optional<std::string> quick_ping_answer(std::string_view body);

// The answer to one body from a caller with a valid key: -32700 for a body that is not JSON, a
// single answer, an array of answers for a batch, or 202 with an empty body when nothing is answered.
http::asio::awaitable<http::Response> answer_mcp_body(const McpCall& call, std::string_view body);

// The handler of POST /mcp.
http::asio::awaitable<http::Response> serve_mcp(std::shared_ptr<NodeContext> node, http::Request& request);

// ---- the four tools (mcp_tools.cpp) ----

// The "tools" array of tools/list: list_agents, ask_agent, list_chats, read_chat.
const nlohmann::json& mcp_tool_list();

// The answer of tools/call: a tool result, or -32602 for a name that is not one of the four.
http::asio::awaitable<nlohmann::json> call_endpoint_tool(const McpCall& call, const nlohmann::json& id,
                                                         const nlohmann::json& params);

}  // namespace corvane
