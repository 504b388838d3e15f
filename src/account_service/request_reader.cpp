/*
 * Turns a raw request into a Call and checks its body, without running any operation. read_call
 * takes the query, then the bearer token, then the path, so a malformed query or authorization
 * header is refused with 400 even where the path is unknown. The Call decides the body limit, so
 * read_call has to come before check_json_body. Nothing is kept between requests.
 */
#include "account_service/request_reader.hpp"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "core/common/error.hpp"
#include "core/common/json_strict.hpp"
#include "core/common/text.hpp"
#include "core/record/json_body.hpp"

namespace corvane::account_service {

namespace {

constexpr std::size_t kSmallBody = 64 * 1024;
constexpr std::size_t kBackupPart = 4 * 1024 * 1024;

// Checks the form of an operation name, not that it exists: mail_put passes, while Mail, put2 and
// a 41-letter name fail.
bool op_name(std::string_view op) {
    return !op.empty() && op.size() <= 40 &&
           std::all_of(op.begin(), op.end(), [](char c) { return (c >= 'a' && c <= 'z') || c == '_'; });
}

struct Place {
    std::string_view path;
    std::string_view op;  // the query's "op", as needed to tell the endpoint
    std::string_view method;
    Endpoint endpoint;
};

// Each pair of path and op stands here once. read_call refuses a wrong method at the first row
// whose pair fits, so a second row for the same pair with another method would never be reached.
constexpr Place kPlaces[] = {
    {"backup.php", "part", "POST", Endpoint::backup_part}, {"backup.php", "get", "GET", Endpoint::backup_get},
    {"hook.php", "drain", "GET", Endpoint::hook_drain},    {"hook.php", "", "POST", Endpoint::hook_push},
    {"book.php", "set", "POST", Endpoint::book_set},       {"book.php", "get", "GET", Endpoint::book_get},
    {"relay.php", "list", "GET", Endpoint::relay_list},    {"relay.php", "get", "GET", Endpoint::relay_get},
    {"relay.php", "del", "GET", Endpoint::relay_del},      {"relay.php", "put", "POST", Endpoint::relay_put},
};

std::optional<std::string> bearer(std::string_view header) {
    if (header.empty()) return std::nullopt;
    if (!header.starts_with("Bearer ")) throw Error("The authorization header is not a bearer token.", 400);
    std::string_view token = header.substr(7);
    // Bytes over 0x7F fail either way: where char is signed they are negative and miss the lower
    // bound, elsewhere they miss the upper one.
    const bool fits = !token.empty() && token.size() <= 256 &&
                      std::all_of(token.begin(), token.end(), [](char c) { return c > ' ' && c < 0x7F; });
    if (!fits) throw Error("The bearer token is not one.", 400);
    return std::string(token);
}

}  // namespace

Call read_call(const ServiceRequest& request) {
    Call call;
    if (request.query.size() > 4096) throw Error("The query is too long.", 400);
    for (auto& [name, value] : form_pairs(request.query)) {
        if (!utf8_valid(name) || !utf8_valid(value)) throw Error("The query is not text.", 400);
        // try_emplace keeps the first value, so op=get&op=del leaves get.
        call.params.try_emplace(std::move(name), std::move(value));
    }
    call.token = bearer(request.authorization);
    const std::string op = param(call, "op");
    if (request.path == "api.php") {
        if (request.method != "POST") throw Error("Operations are sent with POST.", 405);
        if (!op_name(op)) throw Error("unknown operation", 400);
        call.endpoint = Endpoint::api;
        call.op = op;
        return call;
    }
    if (request.path == "v1/models") {
        if (request.method != "GET") throw Error("The model list is read with GET.", 405);
        call.endpoint = Endpoint::models;
        return call;
    }
    bool path_known = false;
    for (const Place& place : kPlaces) {
        if (request.path != place.path) continue;
        path_known = true;
        // An empty place.op wants an absent or empty op: POST hook.php?box=b skips the drain row
        // and lands on hook_push, while hook.php?op=push fits no row and ends in the 400 below.
        const bool op_fits = place.op.empty() ? op.empty() : op == place.op;
        if (!op_fits) continue;
        if (request.method != place.method) throw Error("That is not sent with " + request.method + ".", 405);
        call.endpoint = place.endpoint;
        call.op = op;
        return call;
    }
    if (path_known) throw Error("unknown operation", 400);
    throw Error("The account service has nothing at this address.", 404);
}

std::string param(const Call& call, const std::string& name) {
    auto it = call.params.find(name);
    return it == call.params.end() ? std::string() : it->second;
}

std::size_t body_limit_of(const Call& call) {
    switch (call.endpoint) {
        case Endpoint::api:
            if (call.op == "support" || call.op == "mail_put" || call.op == "tunnel_request" ||
                call.op == "tunnel_upload" || call.op == "tunnel_respond")
                return kServiceBodyLimit;
            if (call.op == "feedback" || call.op == "report" || call.op == "shared_post" || call.op == "shared_create")
                return 1024 * 1024;
            return kSmallBody;
        case Endpoint::backup_part: return kBackupPart;
        case Endpoint::hook_push: return 1024 * 1024;
        case Endpoint::book_set: return 256 * 1024;
        case Endpoint::relay_put: return kServiceBodyLimit;
        // What is left are the GET endpoints, where a single body byte is already over the limit.
        default: return 0;
    }
}

// The size is compared first, so an oversized body is never parsed. A missing content type passes;
// only one that is given must be JSON.
void check_json_body(const Call& call, const ServiceRequest& request) {
    if (request.body.size() > body_limit_of(call)) throw Error("The request is too large for this operation.", 413);
    if (!request.content_type.empty()) {
        try {
            require_json_content_type(request.content_type);
        } catch (const Error&) {
            throw Error("Operations take a JSON body (content-type application/json).", 415);
        }
    }
    if (request.body.empty()) throw Error("The request did not read: the body is empty.", 400);
    try {
        nlohmann::json body = parse_json_strict(request.body);
        // Caught just below, so it leaves with the same prefix and status as a parse fault.
        if (!body.is_object()) throw Error("the body is not a JSON object");
    } catch (const Error& e) {
        throw Error(std::string("The request did not read: ") + e.what(), 400);
    }
}

}  // namespace corvane::account_service
