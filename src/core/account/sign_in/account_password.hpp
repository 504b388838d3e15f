// Giving this computer the account keys again (unlock) and changing the account's details at the
// account service (update), which makes new keys when the password changes.
//
// After a successful unlock secrets.toml holds "wrap_key" (and "backup_key" when it had to be made
// anew), config.toml holds this computer's access key sealed under the wrap key as `wrapped_key`,
// and the record with it has been published to the account. A password is never logged or put into
// an error text. Keys are made on the blocking pool; no lock of the engine state is held across a
// call of the account service.
#pragma once
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json_fwd.hpp>

#include "core/account/sign_in/account_backups.hpp"

namespace corvane {

struct EngineState;
class BlockingPool;

inline constexpr const char* kNotTheAccountPassword = "That is not the account password.";

// The unlock's answer when registering failed after the keys were stored: the text with the error
// in place of "<error>".
std::string registration_refused_text(const std::string& error);

// Proves `password` (against the stored wrapped key, else at the account service) and stores the
// keys (see above). A stored wrapped key that does not open sends the password to the service's
// verify_password: its refusal is kNotTheAccountPassword, a failure to reach it its own text; when it
// agrees, the keys are made as for a computer without a wrapped key. Throws Error(kSignInFirst)
// without an account id, the refusal or the failing step's error (steps done stay done), and
// registration_refused_text when publishing fails (the keys stay stored).
boost::asio::awaitable<void> unlock_account(std::shared_ptr<EngineState> engine, std::shared_ptr<BlockingPool> blocking,
                                            std::string password);

// Sends `body` as the account service's "update" and answers its answer unchanged. The answer's
// `account` name and share_chats are taken into config.toml; a text `password` in the body (with an
// account id here) makes both keys anew, reseals the access key and stores the keys before config.toml
// is saved; `backups.after_new_keys` is then given the local backup settings saved with them (with
// the local backups on, a local backup under the new key starts, since the earlier ones open only
// with the old password). Then this
// computer's record is published (its failure ignored). Throws the call's error (nothing changed
// here) or the failing step's (config.toml not saved).
boost::asio::awaitable<nlohmann::json> update_account(std::shared_ptr<EngineState> engine,
                                                      std::shared_ptr<BlockingPool> blocking, nlohmann::json body,
                                                      AccountBackups backups);

}  // namespace corvane
