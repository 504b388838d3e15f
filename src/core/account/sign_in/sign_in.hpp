// Signing this computer in and out of the account: the account token, finishing an accepted sign-in
// (token, account keys, account settings, the starter service and agent, registration), the states
// of a sign-in as GET /api/account reports them, signing out, and the reaction to the account
// service signing this device out from elsewhere.
//
// Signed in means secrets.toml of the account folder holds "account_token". Every way out of the
// signed-in state (sign-out, signed out from elsewhere) removes the token together with the account
// keys ("wrap_key", "backup_key") and this computer's account access key ("api_key_account"): none of
// them outlives the sign-in, and the next sign-in makes a new access key.
//
// Nothing here holds the engine state's lock across a call of the account service, and the sign-in
// state's mutex is never taken while waiting. Secret-store and file work runs on the blocking pool.
#pragma once
#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json_fwd.hpp>

#include "core/account/keys/account_keys.hpp"

namespace corvane {

struct AppPaths;
struct AccountEntry;
struct EngineState;
class BlockingPool;
class SecretsKeeper;

// The secret that holds the account service's bearer token.
inline constexpr const char* kAccountTokenSecret = "account_token";

// Every secret of the sign-in to an account: the token and the account's keys, which go together.
inline constexpr std::array<const char*, 6> kAccountSecrets = {kAccountTokenSecret,     kWrapKeySecret,
                                                               kBackupKeySecret,        kAccountKeySecret,
                                                               kPeoplePrivateKeySecret, kPeopleResealSecret};

// The texts of this module's own refusals.
inline constexpr const char* kNoTokenInAnswer = "no token in answer";
inline constexpr const char* kSignedOutElsewhereLog = "this device was signed out from another device";

// What the sign-in asks of the node around it: starting a sync with the account's other computers
// once signed in. Empty members do nothing.
struct SignInSteps {
    std::function<void()> start_sync;
};

// ---- the token --------------------------------------------------------------------------------------

// Sets "account_token" to `token`, or removes it for none, in one change of secrets.toml. Throws the
// secret store's error. Blocking.
void store_account_token(const AppPaths& paths, SecretsKeeper& keeper, const std::optional<std::string>& token);

// Removes kAccountSecrets (the token and the account's keys) in one change of secrets.toml. Throws the secret store's error. Blocking.
void remove_account_secrets(const AppPaths& paths, SecretsKeeper& keeper);

// The account service refused this device's token: with a token stored, removes it and the keys,
// sets the sign-in state's signed_out_elsewhere, logs kSignedOutElsewhereLog and starts, in a task of
// its own, the rest of a sign-out on this computer (forget_local_sign_in). Without a token nothing
// happens. Never throws.
boost::asio::awaitable<void> mark_signed_out_elsewhere(std::shared_ptr<EngineState> engine,
                                                       std::shared_ptr<BlockingPool> blocking);

// Installs mark_signed_out_elsewhere as the account memory's signed-out hook.
void install_signed_out_hook(EngineState& engine, std::shared_ptr<BlockingPool> blocking);

// At most once a minute (by `now_seconds`, wall-clock Unix seconds) and only while a token is
// stored: starts the refresh of the account's status reads in the background (refresh_account_status),
// so that the page finds fresh answers and a refused token is noticed while it looks at the account. Returns whether a check was started. Never throws.
boost::asio::awaitable<bool> account_check_throttle(std::shared_ptr<EngineState> engine,
                                                    std::shared_ptr<BlockingPool> blocking, int64_t now_seconds);

// The accounts index sorted by last_used, newest first (text order of the RFC 3339 texts). Blocking.
std::vector<AccountEntry> accounts_by_last_use(const AppPaths& paths);

// ---- the folder of an account -----------------------------------------------------------------------

// Records the account in the accounts index (last_used = `now`, RFC 3339) and answers the folder the
// node should move to, or none when it stays: none in the old single-folder layout; the account's
// own folder when the index knows it; a new folder (account_folder_name of the e-mail, with "-2",
// "-3", ... while taken) when the current folder belongs to another account; else the current one is
// taken over. Throws the index's write error. Blocking.
std::optional<std::string> account_folder_after_sign_in(const AppPaths& paths, const std::string& account_id,
                                                        const std::string& email, const std::string& name,
                                                        const std::string& now);

// The folder a sign-out moves the node to: none in the old single-folder layout or when the current
// folder belongs to no account in the index; else "guest", or "guest-2", "guest-3", ... while the
// name is an index entry's folder. Throws the index's read error. Blocking.
std::optional<std::string> guest_folder_after_sign_out(const AppPaths& paths);

// Drops every accounts index entry of `account_id` and writes the index; a failure is logged and
// otherwise ignored. Blocking.
void remove_account_entry(const AppPaths& paths, const std::string& account_id);

// Sets the modification time of every regular file below `folder` to 1 s after the epoch, access
// times unchanged, links never followed. Files that cannot be changed are skipped. Blocking.
void age_local_files(const std::filesystem::path& folder);

// ---- sign-in ------------------------------------------------------------------------------------------

// Turns the account service's accepted sign-in `answer` into a working account here (see the module
// comment): stores the token, makes and stores both keys from `password`, seals the access key as
// the account's wrapped_key, fills the account settings and the "starter" service, picks the starter
// model as default when the default names no listed model, makes the starter agent in a folder that
// has none, registers this computer (its failure dropped), starts the sync and reads the account's
// backup record. Answers {"ok", "name", "starter_model", "agent", "backup"}. Throws the first failing
// step's error; the steps before stay done.
boost::asio::awaitable<nlohmann::json> finish_sign_in(std::shared_ptr<EngineState> engine,
                                                      std::shared_ptr<BlockingPool> blocking, std::string password,
                                                      nlohmann::json answer, SignInSteps steps);

// Records whether the sign-in waits for another device's approval (the answer has a member
// "pending", null included), clears signed_out_elsewhere and finishes the sign-in; the result
// carries the answer's "pending" when it has one.
boost::asio::awaitable<nlohmann::json> accept_sign_in(std::shared_ptr<EngineState> engine,
                                                      std::shared_ptr<BlockingPool> blocking, std::string password,
                                                      nlohmann::json answer, SignInSteps steps);

// Another device approved the waiting sign-in: pending is cleared, this computer registered (a
// failure is logged as "registering after approval: <error>"), the settings rebuilt and the sync
// started. Never throws.
boost::asio::awaitable<void> finish_approved_sign_in(std::shared_ptr<EngineState> engine,
                                                     std::shared_ptr<BlockingPool> blocking, SignInSteps steps);

// The answer of GET /api/account: every member always present (signed_in, name, email, share_chats,
// report_errors, service_url, backup, last_backup, linked, pending, node_id, node_name,
// signed_out_elsewhere, link_error, accounts_here). Runs the token check throttle first. Never throws.
boost::asio::awaitable<nlohmann::json> account_status(std::shared_ptr<EngineState> engine,
                                                      std::shared_ptr<BlockingPool> blocking);

// Signs this computer out: tells the account service `op` first (dropped when it fails; an empty
// `op` sends nothing), removes the token and the keys, then forget_local_sign_in. Throws the error
// of a failing local step; the steps before stay done.
boost::asio::awaitable<void> forget_account_keys(std::shared_ptr<EngineState> engine,
                                                 std::shared_ptr<BlockingPool> blocking, std::string op);

// The rest of a sign-out once the secrets are gone: the account's computers forgotten, the "starter"
// service switched off, a default model of it unset, wrapped_key unset (config.toml saved) and the
// settings rebuilt. Throws the failing step's error.
boost::asio::awaitable<void> forget_local_sign_in(std::shared_ptr<EngineState> engine,
                                                  std::shared_ptr<BlockingPool> blocking);

}  // namespace corvane
