/*
 * Carries one tool call from its name to a finished result. The name is first matched against the
 * tools offered in the turn, then split to choose between a tool server and the built-in tools. A
 * server call takes its connection from the hub's cache, runs under the hub's time limit and has
 * its answer flattened to text. Exceptions from connecting, calling or running a tool are caught
 * and become results with the error flag set.
 */
#include "core/tools/routing.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/common/deadline.hpp"
#include "core/common/error.hpp"
#include "core/common/text.hpp"
#include "core/tools/mcp_client.hpp"
#include "core/tools/mcp_servers.hpp"
#include "core/tools/names.hpp"
#include "core/tools/builtin_dispatch.hpp"
#include "core/tools/tool_state.hpp"

namespace corvane {

namespace asio = boost::asio;
using nlohmann::json;

std::string mcp_result_text(const McpCallResult& result) {
    std::string text;
    if (!result.content.empty()) {
        for (const json& item : result.content) {
            // The object check must come first, since value() throws on any other JSON kind. A
            // "text" item whose text is missing or not a string is written as JSON like any other
            // item.
            if (item.is_object() && item.value("type", json()) == "text" && item.contains("text") &&
                item["text"].is_string()) {
                text += item["text"].get_ref<const std::string&>();
            } else {
                try {
                    // Strict dumping throws on invalid UTF-8 before anything is appended, so no
                    // half-written item gets into the text.
                    text += item.dump(-1, ' ', false, json::error_handler_t::strict);
                } catch (const json::exception&) {
                    // An item that cannot be written as JSON adds nothing but its line end.
                }
            }
            text += '\n';
        }
    } else if (result.structured_content) {
        try {
            text = result.structured_content->dump(-1, ' ', false, json::error_handler_t::strict);
        } catch (const json::exception&) {
            // content that cannot be written as JSON (invalid UTF-8) adds no text
        }
    }
    // Each item added a line end, so the last one is removed here: the text items "a" and "b" give
    // "a\nb".
    return std::string(trim_end_whitespace(text));
}

namespace {

// One call of a tool server's tool. Arguments that are not an object are not sent. A failed call
// drops the server's connection from the cache, so the next call connects afresh.
asio::awaitable<ToolResult> call_mcp_tool(std::shared_ptr<McpHub> hub, std::string server, std::string tool,
                                          json arguments, BlockingPool& blocking) {
    std::shared_ptr<McpConnection> connection;
    std::string failure;
    try {
        connection = co_await connect_mcp_server(hub, server, blocking);
    } catch (const std::exception& e) {
        failure = e.what();
    }
    // Without a connection there is nothing to forget, so the cache is left alone.
    if (!connection) co_return ToolResult{fmt::format("MCP server '{}' unavailable: {}", server, failure), true};

    std::optional<json> sent;
    // Null, an array or a plain value leaves `sent` empty, and the call goes out without
    // arguments.
    if (arguments.is_object()) sent = std::move(arguments);
    std::optional<McpCallResult> answer;
    bool failed = false;
    try {
        auto calling = connection->call_tool(std::move(tool), std::move(sent));
        answer = co_await within(hub->call_limit, std::move(calling));
        // An empty answer means that the time limit passed. Dropping the connection from the cache
        // wouldn't end it while another call holds it, so it is closed explicitly.
        if (!answer) {
            // A server that does not answer in time is ended; the next call starts it afresh.
            failed = true;
            failure = fmt::format("no answer within {} s", std::chrono::duration<double>(hub->call_limit).count());
            connection->close();
        }
    } catch (const std::exception& e) {
        failed = true;
        failure = e.what();
    }
    if (failed) {
        // Only a thrown error or a time-out gets here. An answer that the server itself marks as
        // an error keeps its connection, because the exchange worked.
        forget_mcp_connection(*hub, server);
        co_return ToolResult{fmt::format("tool call failed: {}", failure), true};
    }
    co_return ToolResult{mcp_result_text(*answer), answer->is_error.value_or(false)};
}

}  // namespace

asio::awaitable<ToolResult> route_tool_call(std::string name, json arguments, const std::vector<ToolDef>& offered,
                                            std::shared_ptr<McpHub> hub, std::shared_ptr<const BuiltinContext> context,
                                            const AgentEntry& agent, BlockingPool& blocking) {
    bool known = false;
    // The whole name must match exactly, and this happens before it is split, so a well-formed
    // name that wasn't offered never reaches a server or a built-in tool.
    for (const ToolDef& def : offered)
        if (def.name == name) {
            known = true;
            break;
        }
    if (!known) co_return ToolResult{fmt::format("unknown tool: {}", name), true};

    // "mcp__files" has no second separator, so it isn't split here; it isn't a built-in name
    // either and ends as an unknown tool.
    if (auto parts = split_mcp_tool_name(name))
        co_return co_await call_mcp_tool(std::move(hub), std::move(parts->owner), std::move(parts->tool),
                                         std::move(arguments), blocking);

    ToolNameParts parts;
    switch (split_builtin_tool_name(name, parts)) {
        case BuiltinNameForm::bad:
            co_return ToolResult{fmt::format("bad tool name {}", name), true};
        case BuiltinNameForm::ok: {
            std::string text;
            std::string failure;
            bool failed = false;
            try {
                text = co_await run_builtin_tool(std::move(parts.owner), std::move(parts.tool), std::move(arguments),
                                                 *context, agent, blocking);
            } catch (const std::exception& e) {
                failed = true;
                failure = e.what();
            }
            // The exception's text is passed on without a prefix, as the tools word it for the
            // model.
            if (failed) co_return ToolResult{std::move(failure), true};
            co_return ToolResult{std::move(text), false};
        }
        case BuiltinNameForm::not_builtin:
            break;
    }
    co_return ToolResult{fmt::format("unknown tool: {}", name), true};
}

}  // namespace corvane
