/*
 * Derives the account keys from a password and keeps secrets, config and the published record in
 * step with them. unlock_account proves the password, locally if the stored wrapped key opens and
 * otherwise at the service, before it stores the wrap key. update_account lets the service accept
 * the change first, then makes new keys inside one config change. Both start the shared services
 * exchange once the wrap key is stored and finish with register_node, whose failure is an error
 * for the unlock but only a log line for the update.
 */
#include "core/account/sign_in/account_password.hpp"

#include <exception>
#include <memory>
#include <optional>

#include <boost/asio/this_coro.hpp>
#include <nlohmann/json.hpp>
#include <spdlog/spdlog.h>

#include "core/account/sign_in/account_backups.hpp"
#include "core/account/service/account_client.hpp"
#include "core/account/service/account_computers.hpp"
#include "core/account/keys/account_keys.hpp"
#include "core/account/service/account_memory.hpp"
#include "core/account/service/register.hpp"
#include "core/account/keys/shared_services.hpp"
#include "core/common/blocking.hpp"
#include "core/common/error.hpp"
#include "core/config/secrets.hpp"
#include "core/state/state.hpp"

namespace corvane {

namespace asio = boost::asio;

namespace {

// Texts of the account service client's own failures: the service was not heard, so they are no
// verdict on the password.
bool is_client_failure(std::string_view text) {
    // The left side is a string_view, so these compare characters, not pointers. A client failure
    // whose wording is not listed here would be taken for the service's verdict on the password.
    return text == kSignInFirst || is_account_unreachable_text(text) || text == kUnexpectedAccountAnswer ||
           text == kAccountServiceError;
}

// Whether the stored wrapped key opens with `wrap`.
bool opens(const AccountKey& wrap, const std::string& wrapped_key) {
    // Only success matters, so the opened key is dropped. A damaged wrapped key throws like one
    // sealed under another key, and both count as not opening.
    try {
        open_sealed(wrap, wrapped_key);
        return true;
    } catch (const std::exception&) {
        return false;
    }
}

// The steps of a computer without a usable wrapped key, once the service has taken the password: a
// new backup key, the access key sealed under the wrap key as wrapped_key (config.toml saved).
asio::awaitable<void> link_with_new_keys(std::shared_ptr<EngineState> engine, std::shared_ptr<BlockingPool> blocking,
                                         std::string password, std::string account_id, AccountKey wrap) {
    // Captures copies because it runs on the blocking pool, away from this coroutine's thread.
    auto seal = [engine, wrap, password, account_id] {
        // Sealing comes first, so if it throws the stored backup key has not been replaced.
        std::string sealed = seal_data(wrap, ensure_account_access_key(engine->app_paths, engine->secrets));
        const AccountKey backup = derive_account_key(password, account_id, kBackupPurpose);
        change_secrets(engine->app_paths, engine->secrets,
                       [&](Secrets& secrets) { secrets[kBackupKeySecret] = account_key_hex(backup); });
        return sealed;
    };
    std::string sealed = co_await run_blocking(*blocking, std::move(seal));
    // The config receives only the sealed text; the wrap key itself is stored later, by
    // unlock_account.
    auto put = [sealed](AppConfig& config) {
        config.account.wrapped_key = sealed;
        return true;
    };
    co_await change_engine_config(engine, *blocking, std::move(put));
}

}  // namespace

std::string registration_refused_text(const std::string& error) {
    return "Your password is right, but the account service did not take this computer's key: " + error +
           ". Try again in a minute.";
}

asio::awaitable<void> unlock_account(std::shared_ptr<EngineState> engine, std::shared_ptr<BlockingPool> blocking,
                                     std::string password) {
    std::optional<std::string> account_id;
    std::optional<std::string> wrapped_key;
    {
        auto config = co_await engine->config.read();
        account_id = config->account.account_id;
        wrapped_key = config->account.wrapped_key;
    }
    // Checked before any derivation, because the account id is an input of the key along with the
    // password.
    if (!account_id) throw Error(kSignInFirst);

    auto derive = [password, id = *account_id] { return derive_account_key(password, id, kWrapPurpose); };
    const AccountKey wrap = co_await run_blocking(*blocking, std::move(derive));

    // The same password and account id give the same wrap key again, so opening the stored copy
    // proves the password without asking the service. With no wrapped key stored, opens is not
    // called and the result is false.
    const bool proven_here = wrapped_key && opens(wrap, *wrapped_key);
    if (!proven_here) {
        nlohmann::json sent{{"password", password}};
        try {
            // Returning without an exception is the agreement; the answer itself is not read.
            co_await account_call(engine, blocking, "verify_password", std::move(sent), true);
        } catch (const std::exception& e) {
            // With a wrapped key stored, the service's refusal means the same as the key not opening.
            if (wrapped_key && !is_client_failure(e.what())) throw Error(kNotTheAccountPassword);
            throw;
        }
        // Skipped when the password was proven here: the existing wrapped key and backup key then
        // stay as they are.
        co_await link_with_new_keys(engine, blocking, password, *account_id, wrap);
    }

    // Comes after the proof on either path, so a wrong password cannot overwrite a wrap key
    // already stored.
    auto store_wrap = [engine, wrap] {
        change_secrets(engine->app_paths, engine->secrets,
                       [&](Secrets& secrets) { secrets[kWrapKeySecret] = account_key_hex(wrap); });
    };
    // Awaited to the end because the exchange started below needs the stored wrap key.
    co_await run_blocking(*blocking, std::move(store_wrap));
    // The shared cloud services open with the wrap key now present.
    auto executor = co_await asio::this_coro::executor;
    start_exchange_shared_services(engine, blocking, executor);
    forget_account_computers(*engine->account_memory);
    try {
        co_await register_node(engine, blocking);
    } catch (const std::exception& e) {
        throw Error(registration_refused_text(e.what()));
    }
}

asio::awaitable<nlohmann::json> update_account(std::shared_ptr<EngineState> engine, std::shared_ptr<BlockingPool> blocking,
                                               nlohmann::json body, AccountBackups backups) {
    std::optional<std::string> new_password;
    if (body.is_object()) {
        auto it = body.find("password");
        // A password that is not text is still sent in the body, but it leads to no new keys here.
        if (it != body.end() && it->is_string()) new_password = it->get<std::string>();
    }
    // The service decides first: if it refuses the new password, the error leaves from here and
    // the keys on this computer still match the old one.
    nlohmann::json answer = co_await account_call(engine, blocking, "update", body, true);

    std::optional<std::string> name;
    std::optional<bool> share_chats;
    // contains is tested before the lookup because operator[] on a non-const json object inserts a
    // null for a missing member, which would alter the answer returned to the caller.
    if (answer.is_object() && answer.contains("account") && answer["account"].is_object()) {
        const nlohmann::json& account = answer["account"];
        if (auto it = account.find("name"); it != account.end() && it->is_string()) name = it->get<std::string>();
        if (auto it = account.find("share_chats"); it != account.end() && it->is_boolean()) share_chats = it->get<bool>();
    }
    // Shared pointers carry results out of the change: the function captures by value, so plain
    // variables set inside it would not be seen here.
    auto rekeyed = std::make_shared<bool>(false);
    auto local_backup = std::make_shared<LocalBackup>();
    auto change = [engine, name, share_chats, new_password, rekeyed, local_backup](AppConfig& config) {
        if (name) config.account.name = *name;
        if (share_chats) config.account.share_chats = *share_chats;
        // Without an account id there is nothing to derive from, so a new password then changes
        // only the account at the service.
        if (new_password && config.account.account_id) {
            const std::string& id = *config.account.account_id;
            AccountKeys keys{derive_account_key(*new_password, id, kWrapPurpose),
                             derive_account_key(*new_password, id, kBackupPurpose)};
            // The access key is sealed under the new wrap key before the new keys are stored, so a
            // failure in sealing leaves the old wrap and backup keys in place.
            config.account.wrapped_key =
                seal_data(keys.wrap, ensure_account_access_key(engine->app_paths, engine->secrets));
            // The flag and the backup settings are set only after this succeeds, so the steps
            // after the save never run for keys that were not stored.
            store_account_keys(engine->app_paths, engine->secrets, keys);
            *rekeyed = true;
            *local_backup = config.account.local_backup;
        }
        // Reports a change even when no field was taken over.
        return true;
    };
    co_await change_engine_config(engine, *blocking, std::move(change));
    // The shared cloud services are sealed again under the new wrap key.
    if (*rekeyed) {
        auto executor = co_await asio::this_coro::executor;
        start_exchange_shared_services(engine, blocking, executor);
        // An empty std::function throws when called, hence the test. It runs after the config is
        // saved and receives the settings captured in that same change.
        if (backups.after_new_keys) backups.after_new_keys(engine, blocking, *local_backup, executor);
    }
    try {
        // Runs with or without a new password; after one, it sends the newly sealed access key
        // that the config now holds.
        co_await register_node(engine, blocking);
    } catch (const std::exception& e) {
        // The change is made; the record is published again by the next registration.
        spdlog::warn("registering after an account change: {}", e.what());
    }
    co_return answer;
}

}  // namespace corvane
