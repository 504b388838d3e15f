#include "server/mcp_server.hpp"

#include <algorithm>
#include <cstdlib>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <spdlog/spdlog.h>

#include "core/common/blocking.hpp"
#include "core/common/env_settings.hpp"
#include "core/common/files.hpp"
#include "core/common/json_strict.hpp"
#include "core/common/text.hpp"
#include "core/config/secrets.hpp"
#include "core/state/state.hpp"
#include "core/tools/mcp_client.hpp"
#include "core/local/hardware.hpp"
#include "server/api/answers.hpp"
#include "server/api/guard.hpp"
#include "server/api/node_context.hpp"
#include "server/api/node_routes.hpp"
#include "server/api/stream_body.hpp"

namespace corvane {

namespace asio = boost::asio;
using nlohmann::json;

namespace {

constexpr std::string_view kForeignOrigin = "This page may not use the node's MCP endpoint.";

std::string instructions_for(std::string_view label) {
    std::string text = "This is ";
    text += label;
    text +=
        "'s connection to Corvane. The tools reach the person's agents: list them, ask one a question (it answers "
        "with its own instructions, tools and memory), and read chats.";
    return text;
}

json initialize_result(std::string_view label) {
    return json{{"protocolVersion", kMcpProtocolVersion},
                {"capabilities", {{"tools", json::object()}}},
                {"serverInfo", {{"name", "Corvane"}, {"version", "1.0.0"}}},
                {"instructions", instructions_for(label)}};
}

// A member of a message object, or null.
const json& member(const json& message, const char* name) {
    static const json null_value;
    if (!message.is_object()) return null_value;
    auto it = message.find(name);
    return it == message.end() ? null_value : *it;
}

http::Response unauthorized() {
    http::Response response = http::json_response(401, rpc_error(nullptr, kRpcKeyRequired, kMcpKeyRequired));
    response.headers.set("www-authenticate", "Bearer");
    return response;
}

// JSON white space.
bool json_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// A value the quick reading of a ping takes: a string of printable ASCII without escapes, or an
// integer of at most 15 digits without leading zeros (so that it is written back as it came).
// The text as it stands, quotes included; nothing for anything else.
std::optional<std::string_view> simple_value(std::string_view body, size_t& at) {
    const size_t begin = at;
    if (at < body.size() && body[at] == '"') {
        for (++at; at < body.size() && body[at] != '"'; ++at)
            if (body[at] < ' ' || body[at] > '~' || body[at] == '\\') return std::nullopt;
        if (at == body.size()) return std::nullopt;
        ++at;
        return body.substr(begin, at - begin);
    }
    if (at < body.size() && body[at] == '-') ++at;
    const size_t digits = at;
    while (at < body.size() && body[at] >= '0' && body[at] <= '9') ++at;
    const size_t count = at - digits;
    if (count == 0 || count > 15 || (body[digits] == '0' && (count > 1 || digits != begin))) return std::nullopt;
    return body.substr(begin, at - begin);
}

}  // namespace

std::optional<std::string> quick_ping_answer(std::string_view body) {
    size_t at = 0;
    auto skip = [&] {
        while (at < body.size() && json_space(body[at])) ++at;
    };
    auto next_is = [&](char c) {
        skip();
        if (at < body.size() && body[at] == c) {
            ++at;
            return true;
        }
        return false;
    };
    if (!next_is('{')) return std::nullopt;
    std::vector<std::string_view> names;
    std::optional<std::string_view> id, method;
    if (!next_is('}')) {
        do {
            skip();
            std::optional<std::string_view> name = simple_value(body, at);
            if (!name || name->front() != '"' || !next_is(':')) return std::nullopt;
            // A ping has a few members; a body of many is read in full (comparing each with every
            // other would take time growing with the square of their count).
            if (names.size() == kQuickPingMembers) return std::nullopt;
            if (std::find(names.begin(), names.end(), *name) != names.end()) return std::nullopt;  // refused in full
            names.push_back(*name);
            skip();
            std::optional<std::string_view> value = simple_value(body, at);
            if (!value) return std::nullopt;
            if (*name == "\"id\"") id = value;
            if (*name == "\"method\"") method = value;
        } while (next_is(','));
        if (!next_is('}')) return std::nullopt;
    }
    skip();
    if (at != body.size() || method != "\"ping\"") return std::nullopt;
    std::string answer = "{\"id\":";
    answer += id ? *id : std::string_view("null");
    answer += ",\"jsonrpc\":\"2.0\",\"result\":{}}";
    return answer;
}

namespace {

http::Response nothing_to_answer() {
    http::Response response;
    response.status = 202;
    return response;
}

// Whether the request's Accept header names the event stream type.
bool takes_event_stream(const http::Headers& headers) {
    auto accept = headers.get("accept");
    return accept && ascii_lower(*accept).find("text/event-stream") != std::string::npos;
}

// One event of a streamed answer: the message written compactly, as the plain answers are (invalid
// UTF-8 in a text replaced, so that an agent's reply is never lost to it).
std::string event_of(const json& message) {
    return http::sse_frame(message.dump(-1, ' ', false, json::error_handler_t::replace));
}

json progress_notification(const json& token, int64_t progress) {
    return json{{"jsonrpc", "2.0"},
                {"method", "notifications/progress"},
                {"params", {{"progressToken", token}, {"progress", progress}}}};
}

// The ticks of one streamed answer. The answer and its ticks run on the request's executor, which
// runs one of them at a time, so the timer and the flag need no lock.
struct ProgressTicks {
    explicit ProgressTicks(const asio::any_io_executor& executor) : timer(executor) {}
    asio::steady_timer timer;
    bool answered = false;
};

// A progress notification every `every` until the answer has gone out or the caller has left.
asio::awaitable<void> tick_progress(std::shared_ptr<ProgressTicks> ticks, std::shared_ptr<http::StreamBody> stream,
                                    json token, std::chrono::milliseconds every) {
    for (int64_t progress = 1;; ++progress) {
        ticks->timer.expires_after(every);
        co_await ticks->timer.async_wait(asio::as_tuple(asio::use_awaitable));  // cancelled once answered
        if (ticks->answered) co_return;  // (or woken just as the answer went out)
        if (!stream->write(event_of(progress_notification(token, progress)))) co_return;
    }
}

// Answers one message into the stream, with progress beside it while it runs. A failure the
// message's answer does not hold itself is the internal error, so that the caller is not left waiting.
asio::awaitable<void> answer_with_progress(McpCall call, json message, json token,
                                           std::shared_ptr<http::StreamBody> stream) {
    http::StreamWriter writer(stream);
    const auto executor = co_await asio::this_coro::executor;
    auto ticks = std::make_shared<ProgressTicks>(executor);
    asio::co_spawn(executor, tick_progress(ticks, stream, std::move(token), call.progress_every), asio::detached);
    std::optional<json> answer;
    try {
        answer = co_await handle_mcp_message(call, message);
    } catch (const std::exception& e) {
        answer = rpc_error(member(message, "id"), kRpcInternalError, e.what());
    }
    ticks->answered = true;
    ticks->timer.cancel();
    if (answer) writer.write(event_of(*answer));
}

}  // namespace

std::chrono::milliseconds mcp_progress_interval() {
    const char* text = env_text("MG_MCP_PROGRESS_MS");
    if (!text || !*text) return kMcpProgressEvery;
    auto ms = parse_plain_unsigned(text);
    if (!ms || *ms == 0 || *ms > 86'400'000) return kMcpProgressEvery;
    return std::chrono::milliseconds(*ms);
}

std::optional<json> progress_token_of(const json& message) {
    const json& method = member(message, "method");
    if (!method.is_string() || method.get_ref<const std::string&>() != "tools/call") return std::nullopt;
    const json& meta = member(member(message, "params"), "_meta");
    const json& token = member(meta, "progressToken");
    if (token.is_string() || token.is_number_integer()) return token;
    return std::nullopt;
}

json rpc_result(const json& id, json result) {
    return json{{"jsonrpc", "2.0"}, {"id", id}, {"result", std::move(result)}};
}

json rpc_error(const json& id, int code, std::string_view message) {
    return json{{"jsonrpc", "2.0"}, {"id", id}, {"error", {{"code", code}, {"message", message}}}};
}

http::Response rpc_error_answer(const json& id, int code, std::string_view message) {
    return http::json_response(200, rpc_error(id, code, message));
}

json tool_text_result(const json& id, std::string_view text, bool is_error) {
    json content = json::array({json{{"type", "text"}, {"text", text}}});
    return rpc_result(id, json{{"content", std::move(content)}, {"isError", is_error}});
}

std::optional<std::string> check_mcp_key(const SecretsKeeper::LabelledKeys& keys, const http::Headers& headers) {
    auto auth = headers.get("authorization");
    if (!auth || auth->empty()) return std::nullopt;
    for (unsigned char c : *auth)
        if (c != '\t' && (c < ' ' || c > '~')) return std::nullopt;
    constexpr std::string_view scheme = "Bearer ";
    if (!auth->starts_with(scheme)) return std::nullopt;
    const std::string_view token = auth->substr(scheme.size());
    if (token.empty()) return std::nullopt;  // an empty stored key never admits
    for (const auto& [label, value] : keys)
        if (same_key(value, token)) return label;
    return std::nullopt;
}

http::asio::awaitable<std::optional<json>> handle_mcp_message(const McpCall& call, const json& message) {
    const json& id = member(message, "id");
    const json& method_value = member(message, "method");
    const std::string method = method_value.is_string() ? method_value.get<std::string>() : std::string();
    if (method.size() >= 14 && method.starts_with("notifications/")) co_return std::nullopt;
    if (method == "ping") co_return rpc_result(id, json::object());
    if (method == "initialize") co_return rpc_result(id, initialize_result(call.label));
    if (method == "tools/list") co_return rpc_result(id, json{{"tools", mcp_tool_list()}});
    if (method == "tools/call") co_return co_await call_endpoint_tool(call, id, member(message, "params"));
    co_return rpc_error(id, kRpcMethodNotFound, "Method not found: " + method);
}

http::Answer answer_mcp_body(const McpCall& call, std::string_view body) {
    // A ping, the message a client sends most, is answered from its text without building a value.
    if (std::optional<std::string> pong = quick_ping_answer(body)) co_return http::json_text_response(std::move(*pong));
    json value;
    try {
        value = parse_json_strict(body);
    } catch (const std::exception& e) {
        co_return rpc_error_answer(nullptr, kRpcParseError, std::string("The request is not JSON: ") + e.what());
    }
    if (!value.is_array()) {
        std::optional<json> token;
        if (call.takes_events) token = progress_token_of(value);
        if (token) {
            auto stream = http::StreamBody::create();
            const auto executor = co_await asio::this_coro::executor;
            asio::co_spawn(executor, answer_with_progress(call, std::move(value), std::move(*token), stream),
                           asio::detached);
            co_return http::sse_response(std::move(stream));
        }
        auto answer = co_await handle_mcp_message(call, value);
        if (!answer) co_return nothing_to_answer();
        co_return http::json_response(200, *answer);
    }
    // JSON-RPC 2.0: an empty batch is itself an invalid request, answered with one error.
    if (value.empty()) co_return rpc_error_answer(nullptr, kRpcInvalidRequest, "Invalid Request");
    // The answers are held until the last is made: past kMcpBatchAnswerBytes of them, the messages
    // left are answered with an error instead of being carried out.
    json answers = json::array();
    size_t held = 0;
    for (const json& message : value) {
        if (held > kMcpBatchAnswerBytes) {
            const json& method = member(message, "method");
            if (!method.is_string() || !method.get_ref<const std::string&>().starts_with("notifications/"))
                answers.push_back(rpc_error(member(message, "id"), kRpcInternalError, kMcpBatchTooLarge));
            continue;
        }
        auto answer = co_await handle_mcp_message(call, message);
        if (!answer) continue;
        held += answer->dump().size();
        answers.push_back(std::move(*answer));
    }
    if (answers.empty()) co_return nothing_to_answer();
    co_return http::json_response(200, answers);
}

http::Answer serve_mcp(std::shared_ptr<NodeContext> node, http::Request& request) {
    // The router has read the body within the limit (413 before this).
    if (auto origin = request.headers.get("origin"); origin && !is_own_origin(*origin, request.local_port))
        co_return http::json_response(403, rpc_error(nullptr, kRpcForbiddenOrigin, kForeignOrigin));
    McpCall call;
    call.state = current_engine_state(node->handle);
    call.blocking = node->blocking;
    call.takes_events = takes_event_stream(request.headers);
    call.progress_every = mcp_progress_interval();
    const bool keys_read = co_await keep_secrets_current(call.state, *node->blocking);
    if (!keys_read) co_return unauthorized();
    std::optional<std::string> label = check_mcp_key(*call.state->secrets.labelled_keys(), request.headers);
    if (!label) co_return unauthorized();
    call.label = std::move(*label);
    co_return co_await answer_mcp_body(call, request.body);
}

// The routes of this area.
void add_mcp_routes(NodeRoutes& routes) {
    routes.post("/mcp", serve_mcp);
}

}  // namespace corvane
