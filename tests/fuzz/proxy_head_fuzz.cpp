// The heads the browser tools' filtering proxy reads: requests from the browser and answers from
// servers. The first byte picks the way: even, the rest is a request head; odd, an answer head.
//
// Properties: a head is either refused with an Error of the "a malformed HTTP head: " kind or read;
// a read request has a host and a port that is not 0, and a plain request's target starts with "/";
// the head the proxy forwards or returns is one whole head (its empty line is its end), has no line
// break but CRLF, carries "Connection: close" once and no other hop-by-hop field; an answer head
// the proxy returns reads back to the same status and returns unchanged.
#include "core/common/error.hpp"
#include "core/common/text.hpp"
#include "core/tools/web_proxy.hpp"
#include "fuzz/fuzz_support.hpp"

namespace corvane::fuzz {
namespace {

void check_refusal(const Error& e, std::string_view head) {
    if (!std::string_view(e.what()).starts_with("a malformed HTTP head: ")) broken("an unexpected refusal", e.what());
    if (e.status() != 400) broken("a refusal without status 400", head);
}

void whole_head(const std::string& out, std::string_view input) {
    if (head_length(out) != out.size()) broken("a written head is not one whole head", input);
    for (size_t i = 0; i < out.size(); ++i) {
        if (out[i] == '\n' && (i == 0 || out[i - 1] != '\r')) broken("a bare line feed in a written head", input);
        if (out[i] == '\r' && (i + 1 == out.size() || out[i + 1] != '\n')) broken("a bare CR in a written head", input);
    }
    size_t closes = 0;
    for (size_t at = 0; (at = out.find("\r\nConnection: close\r\n", at)) != std::string::npos; ++at) ++closes;
    if (closes != 1) broken("not exactly one Connection: close", input);
    for (std::string_view hop : {"\r\nproxy-connection:", "\r\nkeep-alive:", "\r\nupgrade:", "\r\nproxy-authorization:"})
        if (ascii_lower(out).find(hop) != std::string::npos) broken("a hop-by-hop field in a written head", input);
}

}  // namespace
}  // namespace corvane::fuzz

void corvane::fuzz::one_input(uint8_t choice, std::string_view rest) {
    const std::optional<size_t> length = head_length(rest);
    const std::string_view head = length ? rest.substr(0, *length) : rest;
    if (choice % 2 == 0) {
        ProxyRequest request;
        try {
            request = parse_proxy_request(head);
        } catch (const Error& e) {
            check_refusal(e, head);
            return;
        }
        if (request.host.empty() || request.port == 0) broken("a request without host or port", head);
        if (request.method == "CONNECT") return;
        if (!request.target.starts_with("/")) broken("a target that is not origin-form", head);
        whole_head(forwarded_request_head(request), head);
        return;
    }
    ProxyResponseHead answer;
    try {
        answer = parse_response_head(head);
    } catch (const Error& e) {
        check_refusal(e, head);
        return;
    }
    if (answer.status < 100 || answer.status > 999) broken("a status out of range", head);
    const std::string returned = returned_response_head(answer);
    whole_head(returned, head);
    ProxyResponseHead again;
    try {
        again = parse_response_head(returned);
    } catch (const Error& e) {
        broken("a returned head does not read back", e.what());
    }
    if (again.status != answer.status) broken("a returned head changed its status", head);
    if (returned_response_head(again) != returned) broken("a returned head changes when returned again", head);
}
