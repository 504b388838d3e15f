// The account service's request reader: the path, query and authorization header of a request to
// the service, and the JSON body an operation takes. The first byte picks the path and method (its
// low three bits), the operation record the body is read into (the next four, kept apart from the
// path's so that every record meets the one path that reads operations, POST api.php) and the
// content type (the top bit); the input is "<query>\n<authorization>\n<body>".
//
// Properties: a request either reads or is refused with an Error of 400, 404, 405, 413 or 415 whose
// text does not depend on the bearer token (so it never carries it); an operation read is a name of lower-case letters and "_"; a
// body that passes the check is one JSON object within the operation's limit, and reading it into an
// operation's record gives a record or a 400.
#include <array>
#include <optional>

#include "account_service/request_reader.hpp"
#include "account_service/service_records.hpp"
#include "core/common/error.hpp"
#include "fuzz/fuzz_support.hpp"

namespace corvane::fuzz {
namespace {

namespace as = account_service;

constexpr std::array<std::pair<const char*, const char*>, 8> kPaths{{{"POST", "api.php"},
                                                                     {"GET", "api.php"},
                                                                     {"POST", "backup.php"},
                                                                     {"GET", "backup.php"},
                                                                     {"POST", "hook.php"},
                                                                     {"GET", "relay.php"},
                                                                     {"GET", "v1/models"},
                                                                     {"GET", "../api/node"}}};

void check_refusal(const Error& e) {
    const int s = e.status();
    if (s != 400 && s != 404 && s != 405 && s != 413 && s != 415) broken("a refusal with another status", e.what());
    if (std::string_view(e.what()).empty()) broken("a refusal without a text");
}

// The refusal of a request by the reader and the body check, or nothing when it passes both.
std::optional<std::string> refusal_of(const as::ServiceRequest& request) {
    try {
        as::check_json_body(as::read_call(request), request);
    } catch (const Error& e) {
        return std::string(e.what());
    }
    return std::nullopt;
}

// The request with every visible character of its token changed: what it is refused with must not
// depend on the token (so no refusal carries it).
as::ServiceRequest token_masked(as::ServiceRequest request) {
    std::string& a = request.authorization;
    for (size_t i = a.starts_with("Bearer ") ? 7 : 0; i < a.size(); ++i)
        if (a[i] > ' ' && a[i] < 0x7F) a[i] = a[i] == 'Z' ? 'Y' : 'Z';
    return request;
}

template <class R>
void read_record(std::string_view body) {
    try {
        (void)as::read_body<R>(body);
    } catch (const Error& e) {
        if (e.status() != 400) broken("a record refusal that is not 400", e.what());
    }
}

}  // namespace
}  // namespace corvane::fuzz

void corvane::fuzz::one_input(uint8_t choice, std::string_view input) {
    const auto& [method, path] = kPaths[choice % kPaths.size()];
    const size_t first = input.find('\n');
    const size_t second = first == std::string_view::npos ? first : input.find('\n', first + 1);
    as::ServiceRequest request;
    request.method = method;
    request.path = path;
    request.query = std::string(input.substr(0, first));
    if (first != std::string_view::npos) request.authorization = std::string(input.substr(first + 1, second - first - 1));
    if (second != std::string_view::npos) request.body = std::string(input.substr(second + 1));
    request.content_type = (choice & 0x80) ? "text/plain" : "application/json";

    if (refusal_of(request) != refusal_of(token_masked(request))) broken("a refusal depends on the token", request.authorization);
    as::Call call;
    try {
        call = as::read_call(request);
    } catch (const Error& e) {
        check_refusal(e);
        return;
    }
    if (call.endpoint == as::Endpoint::api) {
        if (call.op.empty() || call.op.find_first_not_of("abcdefghijklmnopqrstuvwxyz_") != std::string::npos)
            broken("an operation name that is no name", call.op);
        if (call.token && call.token->empty()) broken("an empty token read");
    }
    try {
        as::check_json_body(call, request);
    } catch (const Error& e) {
        check_refusal(e);
        return;
    }
    if (request.body.size() > as::body_limit_of(call)) broken("a body over its limit passed");
    switch (((choice >> 3) & 0x0F) % 6) {
        case 0: read_record<as::SignupReq>(request.body); break;
        case 1: read_record<as::NodeRegisterReq>(request.body); break;
        case 2: read_record<as::TunnelRespondReq>(request.body); break;
        case 3: read_record<as::SharedCreateReq>(request.body); break;
        case 4: read_record<as::UpdateReq>(request.body); break;
        default: read_record<as::TunnelUploadReq>(request.body); break;
    }
}
