// The relay of peer sync, kept by the account service too: each team's address book (book.php), its
// mailbox of sealed bundles (relay.php) and its hook boxes (hook.php), all under the team's relay
// mailbox id (the x-cvn-team header). The relay sees only sealed bodies, node ids, item names and
// that id. A request posted to a team's hook box from outside carries the box's signature, made with
// the team's id, so that nobody else can fill the box.
#pragma once
#include "account_service/request_reader.hpp"
#include "account_service/service_state.hpp"

namespace corvane::account_service {

// Answers one relay request (every endpoint but api.php, backup.php, v1/models and a push to an
// account's own hook box). Blocking: the caller holds db_mutex and has opened the service.
ServiceAnswer answer_relay(State& state, sql::Database& db, const Call& call, const ServiceRequest& request);

}  // namespace corvane::account_service
