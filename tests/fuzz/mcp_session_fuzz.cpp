// A tool server's side of a whole MCP session as the client reads it: its answers to initialize,
// to every page of tools/list and to one tools/call, and the text the model is given of the call's
// result. The server is scripted: the rest of the input holds its messages, each ended by a 0x1E
// byte, and every request the client sends is answered with the next one, its "$ID" replaced by the
// request's id (a message may hold several, or a batch, or requests of the server's own). The first
// byte's low bit says whether the call's arguments are sent.
//
// Properties: the session ends (a server that hands out cursors for ever or runs out of messages is
// refused with Error); only Error is thrown; every tool listed has a name, an object for its input
// schema, and its MCP name splits back to the server and that name; the result's text is UTF-8 with
// no white space at its end.
#include <boost/asio/awaitable.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <nlohmann/json.hpp>

#include "core/common/error.hpp"
#include "core/common/text.hpp"
#include "core/tools/mcp_client.hpp"
#include "core/tools/mcp_inbox.hpp"
#include "core/tools/names.hpp"
#include "core/tools/routing.hpp"
#include "fuzz/fuzz_support.hpp"

namespace corvane::fuzz {
namespace {

using nlohmann::json;
namespace asio = boost::asio;

class ScriptedServer : public McpTransport {
public:
    explicit ScriptedServer(std::vector<std::string> script) : script_(std::move(script)) {}
    void start(std::shared_ptr<McpInbox> inbox) override { inbox_ = std::move(inbox); }
    asio::awaitable<void> send(std::string message, std::function<bool()>) override {
        const json sent = json::parse(message);
        if (sent.contains("id") && next_ < script_.size()) {
            std::string answer = script_[next_++];
            const std::string id = sent["id"].dump();
            for (size_t at = answer.find("$ID"); at != std::string::npos; at = answer.find("$ID", at + id.size()))
                answer.replace(at, 3, id);
            inbox_->deliver(answer);
        }
        co_return;
    }
    bool answers_within_send() const override { return true; }
    void close(bool) override { inbox_->end("closed"); }

private:
    std::vector<std::string> script_;
    size_t next_ = 0;
    std::shared_ptr<McpInbox> inbox_;
};

asio::awaitable<void> session(std::vector<std::string> script, bool with_arguments, std::string_view input) {
    std::shared_ptr<McpConnection> connection;
    try {
        connection = co_await McpConnection::open(std::make_unique<ScriptedServer>(std::move(script)));
    } catch (const Error&) {
        co_return;
    }
    try {
        for (const McpTool& tool : co_await connection->list_tools()) {
            if (!tool.input_schema.is_object()) broken("a tool's input schema that is no object", input);
            const auto parts = split_mcp_tool_name(mcp_tool_name("files", tool.name));
            if (!parts || parts->owner != "files" || parts->tool != tool.name) broken("a tool name that does not split back", tool.name);
        }
    } catch (const Error&) {
    }
    try {
        std::optional<json> arguments;
        if (with_arguments) arguments = json{{"path", "notes.txt"}};
        const McpCallResult result = co_await connection->call_tool("read", std::move(arguments));
        const std::string text = mcp_result_text(result);
        if (!utf8_valid(text)) broken("a result's text that is not UTF-8", input);
        if (trim_end_whitespace(text) != text) broken("a result's text with white space at its end", input);
    } catch (const Error&) {
    }
    connection->close();
}

}  // namespace
}  // namespace corvane::fuzz

void corvane::fuzz::one_input(uint8_t choice, std::string_view rest) {
    const std::string_view input = rest;
    std::vector<std::string> script;
    while (!rest.empty()) {
        const size_t end = rest.find('\x1e');
        script.emplace_back(rest.substr(0, end));
        if (end == std::string_view::npos) break;
        rest.remove_prefix(end + 1);
    }
    try {
        run_async(session(std::move(script), choice & 1, input));
    } catch (const Error&) {
        broken("an Error out of the session", input);
    } catch (const std::exception& e) {
        broken("the session failed with something other than Error", e.what());
    }
}
