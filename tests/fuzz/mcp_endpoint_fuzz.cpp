// The body of a request to the node's MCP endpoint (POST /mcp) from a caller with a valid key: one
// JSON-RPC message or a batch. The first byte is not used; the rest is the body. Calls of the four
// tools work on the node's state and are tested with a running node; this target passes over them.
//
// Properties: the answer is 202 with no body or 200 with a JSON-RPC answer (an array of them for a
// batch), each with "jsonrpc" "2.0", an id, and a result or an error; it is never an event stream,
// also for a caller that takes one, since only a tools/call with a progress token is streamed; and
// a progress token read from any message is a string or an integer of a tools/call.
#include <nlohmann/json.hpp>

#include "fuzz/fuzz_support.hpp"
#include "server/mcp_server.hpp"

namespace corvane::fuzz {
namespace {

void check_answer(const nlohmann::json& answer, std::string_view body) {
    if (!answer.is_object() || answer.value("jsonrpc", "") != "2.0" || !answer.contains("id") ||
        answer.contains("result") == answer.contains("error"))
        broken("an answer that is no JSON-RPC answer", body);
}

// Whether the body, read as JSON, holds a message (alone or in a batch) whose method is tools/call.
bool calls_a_tool(std::string_view body) {
    const auto value = nlohmann::json::parse(body, nullptr, false);
    if (value.is_discarded()) return false;
    auto calls = [](const nlohmann::json& m) { return m.is_object() && m.value("method", nlohmann::json()) == "tools/call"; };
    if (!value.is_array()) return calls(value);
    for (const auto& m : value)
        if (calls(m)) return true;
    return false;
}

}  // namespace
}  // namespace corvane::fuzz

void corvane::fuzz::one_input(uint8_t, std::string_view body) {
    const auto read = nlohmann::json::parse(body, nullptr, false);
    for (const auto& message : read.is_array() ? read : nlohmann::json::array({read})) {
        const auto token = progress_token_of(message);
        if (token && (!(token->is_string() || token->is_number_integer()) || !message.is_object() ||
                      message.value("method", nlohmann::json()) != "tools/call"))
            broken("a progress token that is not one", body);
    }
    if (calls_a_tool(body)) return;
    McpCall call;
    call.takes_events = true;
    const http::Response answer = run_async(answer_mcp_body(call, body));
    if (answer.stream) broken("an event stream for a body without a tool call", body);
    if (answer.status == 202) {
        if (!answer.body.empty()) broken("a 202 with a body", body);
        return;
    }
    if (answer.status != 200) broken("an answer other than 200 or 202", body);
    const auto value = nlohmann::json::parse(answer.body, nullptr, false);
    if (value.is_discarded()) broken("an answer that is not JSON", body);
    if (value.is_array()) {
        if (value.empty()) broken("an empty batch answer", body);
        for (const auto& one : value) check_answer(one, body);
    } else {
        check_answer(value, body);
    }
}
