// Reading a request of the account service before any operation runs: which endpoint and operation
// its path and query name, its bearer token, its decoded query parameters, and whether its body is
// the one JSON object an operation takes. Every fault is refused here with an Error that carries its
// status (400, 404, 405, 413, 415) and a text that never repeats the input.
#pragma once
#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "account_service/account_service.hpp"

namespace corvane::account_service {

enum class Endpoint {
    api,          // POST api.php?op=<op>
    backup_part,  // POST backup.php?op=part&id=&i=
    backup_get,   // GET backup.php?op=get
    hook_push,    // POST hook.php?box=<box>[&key=<signature>]
    hook_drain,   // GET hook.php?op=drain&box=<box> (the relay's boxes)
    book_set,     // POST book.php?op=set&node=
    book_get,     // GET book.php?op=get&node=
    relay_list,   // GET relay.php?op=list&for=
    relay_get,    // GET relay.php?op=get&for=&name=
    relay_del,    // GET relay.php?op=del&for=&name=
    relay_put,    // POST relay.php?op=put&to=&from=
    models,       // GET v1/models (the starter models: none here)
};

struct Call {
    Endpoint endpoint = Endpoint::api;
    std::string op;                             // api: the operation's name
    std::map<std::string, std::string> params;  // the query's parameters, decoded (the first of a name)
    std::optional<std::string> token;           // the bearer token
};

// The endpoint, operation, parameters and token of a request. Refuses 404 for a path the service does
// not serve, 405 for a method its endpoint does not take, 400 for a malformed query, operation name
// or authorization header.
Call read_call(const ServiceRequest& request);

// A query parameter, or the empty text.
std::string param(const Call& call, const std::string& name);

// The most body bytes the operation takes.
std::size_t body_limit_of(const Call& call);

// Refuses a body over the call's limit (413), a content type other than JSON (415) and a body that is
// not one JSON object (400).
void check_json_body(const Call& call, const ServiceRequest& request);

}  // namespace corvane::account_service
