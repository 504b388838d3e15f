// The e-mail settings routes: list, add or replace, remove and test the accounts that agents and
// automations use (GET, POST /api/email, DELETE /api/email/:id, POST /api/email/:id/test), and
// test the settings of the dialog before saving (POST /api/email/test-settings).
//
// A typed password goes to secrets.toml ("email_<id>_password") before config.toml is written; the
// account keeps only the reference, except one signed in with Google, which keeps its refresh-token
// reference while no new password is typed. No answer holds a password. The tests run a real
// listing of INBOX on the blocking pool and change nothing.
#pragma once
#include <memory>

#include "server/api/http.hpp"

namespace corvane {

struct NodeContext;
struct EngineState;
struct UpsertEmail;

http::Answer list_email_accounts(std::shared_ptr<NodeContext> node, std::shared_ptr<EngineState> engine,
                                 http::Request& request);
http::Answer save_email_account(std::shared_ptr<NodeContext> node, std::shared_ptr<EngineState> engine,
                                UpsertEmail body, http::Request& request);
http::Answer delete_email_account(std::shared_ptr<NodeContext> node, std::shared_ptr<EngineState> engine,
                                  http::Request& request);
http::Answer test_email_account(std::shared_ptr<NodeContext> node, std::shared_ptr<EngineState> engine,
                                http::Request& request);
http::Answer test_email_settings(std::shared_ptr<NodeContext> node, std::shared_ptr<EngineState> engine,
                                 UpsertEmail body, http::Request& request);

}  // namespace corvane
