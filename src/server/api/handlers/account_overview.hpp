// The account's own records as the account service holds them: GET /api/account/me (a cached
// signed-in read) and GET /api/account/export (always asked anew). Both pass the service's answer
// through; a failure answers 400 {"error"} with the service's or the client's text. The overview of
// this computer's account state, GET /api/account, is built here without the service (handlers/account.hpp).
#pragma once
#include <memory>

#include "server/api/http.hpp"

namespace corvane {

struct NodeContext;

http::Answer get_account_me(std::shared_ptr<NodeContext> node, http::Request& request);
http::Answer get_account_export(std::shared_ptr<NodeContext> node, http::Request& request);

}  // namespace corvane
