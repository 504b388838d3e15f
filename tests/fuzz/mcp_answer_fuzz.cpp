// What a tool server sends the MCP client: messages matched to the requests in flight by the inbox,
// and the answer to a POST over streamable HTTP (a JSON body or an event stream, any status). The
// first byte picks the reader, how many requests are in flight and, for HTTP, the status, the content
// type and whether the body fails after its last byte; the rest is what the server sent.
//
// Properties: every reply for the server is a JSON-RPC 2.0 object with an id and a result or an
// error; an answered request gives its result or fails with Error; the HTTP reader gives replies or
// fails with Error, and the text of a refusal is UTF-8 of bounded length.
#include <nlohmann/json.hpp>

#include "core/common/error.hpp"
#include "core/common/http_client.hpp"
#include "core/common/text.hpp"
#include "core/providers/sse.hpp"
#include "core/tools/mcp_inbox.hpp"
#include "fuzz/fuzz_support.hpp"

namespace corvane::fuzz {
namespace {

void check_replies(const std::vector<std::string>& replies, std::string_view input) {
    for (const auto& reply : replies) {
        const auto message = nlohmann::json::parse(reply, nullptr, false);
        if (!message.is_object() || message.value("jsonrpc", "") != "2.0" || !message.contains("id") ||
            message.contains("result") == message.contains("error"))
            broken("a reply that is no JSON-RPC answer", reply + "\n" + std::string(input));
    }
}

// Each request in flight: when answered, a result or Error.
void check_requests(McpInbox& inbox, const std::vector<std::shared_ptr<McpInbox::Slot>>& slots, std::string_view input) {
    for (const auto& slot : slots) {
        if (!inbox.answered(slot)) continue;
        try {
            run_async(inbox.wait(slot));
        } catch (const Error&) {
        } catch (const std::exception& e) {
            broken("an answer failed with something other than Error", std::string(e.what()) + "\n" + std::string(input));
        }
    }
}

std::vector<std::string> pieces(std::string_view body) {
    std::vector<std::string> out;
    for (size_t at = 0; at < body.size(); at += 61) out.emplace_back(body.substr(at, 61));
    return out;
}

void http_answer(uint8_t choice, std::string_view body, McpInbox& inbox,
                 const std::vector<std::shared_ptr<McpInbox::Slot>>& slots) {
    static constexpr int kStatuses[] = {200, 202, 400, 503};
    HttpResponse resp;
    resp.status = kStatuses[(choice >> 3) & 3];
    resp.headers.emplace_back("Content-Type", (choice & 0x20) ? "Text/Event-Stream; charset=utf-8" : "application/json");
    std::optional<std::string> error;
    if (choice & 0x40) error = "connection reset";
    resp.body = memory_byte_stream(pieces(body), error);
    std::function<bool()> answered;
    if ((choice & 0x80) && !slots.empty())
        answered = [&] { return inbox.answered(slots.front()); };
    try {
        check_replies(run_async(read_mcp_http_answer(resp, inbox, answered)), body);
    } catch (const Error& e) {
        const std::string_view text = e.what();
        if (!utf8_valid(text) || text.size() > 400) broken("a refusal's text", text);
    } catch (const std::exception& e) {
        broken("the answer failed with something other than Error", std::string(e.what()) + "\n" + std::string(body));
    }
}

}  // namespace
}  // namespace corvane::fuzz

void corvane::fuzz::one_input(uint8_t choice, std::string_view input) {
    auto inbox = std::make_shared<McpInbox>();
    std::vector<std::shared_ptr<McpInbox::Slot>> slots;
    for (int i = 0; i < ((choice >> 1) & 3); ++i) slots.push_back(inbox->open_request().second);
    if (choice & 1) http_answer(choice, input, *inbox, slots);
    else check_replies(inbox->deliver(input), input);
    check_requests(*inbox, slots, input);
    inbox->end("the fuzz input is over");
}
