// The node's own MCP endpoint: POST /mcp, plain request and answer (no session). An outside program
// presents one of the person's access keys and lists, asks and reads the agents through four tools
// (mcp_tools.cpp).
//
// A tools/call that carries a progress token (params._meta.progressToken), from a caller that takes
// an event stream, is answered as one: "notifications/progress" for that token every
// `progress_every` while the call waits (an agent's turn, an approval in the app), so that the
// client's own time limit starts again, then the answer. Every other request is answered as JSON.
//
// Order of checks on a request: the router's body limit (413), a foreign Origin (403, against DNS
// rebinding), the key (401), then the body is read as JSON-RPC: one message or a batch, answered in
// order. Every object written keeps its members in byte order (nlohmann::json's own map).
#pragma once
#include <chrono>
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

// How often a streamed answer tells the caller that its call still runs, unless MG_MCP_PROGRESS_MS
// names another number of milliseconds (mcp_progress_interval).
inline constexpr std::chrono::milliseconds kMcpProgressEvery{15'000};

// What one request works with: the engine state taken when it came in, the label of the key it
// presented, and the pool for blocking work; whether the caller takes an event stream (its Accept
// names text/event-stream), and how often such a stream carries progress.
struct McpCall {
    std::shared_ptr<EngineState> state;
    std::string label;
    std::shared_ptr<BlockingPool> blocking;
    bool takes_events = false;
    std::chrono::milliseconds progress_every = kMcpProgressEvery;
};

// kMcpProgressEvery, or the positive whole number of milliseconds in MG_MCP_PROGRESS_MS.
std::chrono::milliseconds mcp_progress_interval();

inline constexpr int kRpcParseError = -32700;
inline constexpr int kRpcInvalidRequest = -32600;
inline constexpr int kRpcMethodNotFound = -32601;
inline constexpr int kRpcInvalidParams = -32602;
inline constexpr int kRpcInternalError = -32603;
inline constexpr int kRpcKeyRequired = -32001;
inline constexpr int kRpcForbiddenOrigin = -32003;

// What a caller without a valid key is told (also by the sign-in addresses that do not exist here).
inline constexpr std::string_view kMcpKeyRequired =
    "A key is required. Make one for this app under Settings \u203a Tools \u203a Advanced \u203a Connect an app to your "
    "agents.";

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

// The progress token of a tools/call message: its params' "_meta" member's "progressToken", when
// that is a string or an integer; nothing otherwise (and for every other method).
std::optional<nlohmann::json> progress_token_of(const nlohmann::json& message);

// One message's answer, or nothing for a notification.
http::asio::awaitable<std::optional<nlohmann::json>> handle_mcp_message(const McpCall& call,
                                                                        const nlohmann::json& message);

// A batch's answers are held together up to about this many bytes; the messages after are answered
// with kMcpBatchTooLarge.
inline constexpr size_t kMcpBatchAnswerBytes = 4u << 20;
inline constexpr std::string_view kMcpBatchTooLarge = "The batch's answers are too large: send fewer calls at a time.";

// The most members a body that quick_ping_answer reads may have.
inline constexpr size_t kQuickPingMembers = 8;

// The answer text to a body that is one ping whose members are all plain strings and integers (the
// same bytes the full reading writes); nothing for any other body, which is read in full.
std::optional<std::string> quick_ping_answer(std::string_view body);

// The answer to one body from a caller with a valid key: -32700 for a body that is not JSON, a
// single answer, an array of answers for a batch, or 202 with an empty body when nothing is answered.
// A single tools/call with a progress token, when the call takes events, is an event stream instead:
// progress notifications while it runs, then the answer as its last event.
http::Answer answer_mcp_body(const McpCall& call, std::string_view body);

// The handler of POST /mcp.
http::Answer serve_mcp(std::shared_ptr<NodeContext> node, http::Request& request);

// POST /mcp on the node's router (node_routes.hpp).
class NodeRoutes;
void add_mcp_routes(NodeRoutes& routes);

// ---- the four tools (mcp_tools.cpp) ----

// The "tools" array of tools/list: list_agents, ask_agent, list_chats, read_chat.
const nlohmann::json& mcp_tool_list();

// The answer of tools/call: a tool result, or -32602 for a name that is not one of the four.
http::asio::awaitable<nlohmann::json> call_endpoint_tool(const McpCall& call, const nlohmann::json& id,
                                                         const nlohmann::json& params);

}  // namespace corvane
