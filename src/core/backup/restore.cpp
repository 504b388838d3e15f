#include "core/backup/restore.hpp"

#include "core/account/keys/account_keys.hpp"
#include "core/account/sign_in/sign_in.hpp"
#include "core/config/config_file.hpp"
#include "core/config/paths.hpp"
#include "core/config/records.hpp"
#include "core/config/secrets.hpp"

namespace corvane {

KeptSignIn keep_sign_in(const AppPaths& paths, std::string node_id, std::string node_name,
                        std::optional<std::string> last_backup) {
    const Secrets secrets = load_secrets(paths);
    const AccountConfig account = load_app_config(paths).account;
    KeptSignIn kept{
        .node_id = std::move(node_id),
        .node_name = std::move(node_name),
        .service_url = account.service_url,
        .last_backup = std::move(last_backup),
        .account_id = account.account_id,
        .email = account.email,
        .name = account.name,
        .wrapped_key = account.wrapped_key,
    };
    for (const char* name : kAccountSecrets)
        if (auto value = get_secret(secrets, name)) kept.account_secrets[name] = std::move(*value);
    return kept;
}

void put_back_sign_in(const AppPaths& paths, const KeptSignIn& kept) {
    AppConfig config = load_app_config(paths);
    const bool same_account = kept.account_id && !kept.account_id->empty() && config.account.account_id == kept.account_id;
    Secrets secrets = load_secrets(paths);
    // The backup's keys of this same account may be older than a password change here: this
    // computer's are the ones its other computers seal with.
    for (const char* name : kAccountSecrets) {
        const auto had = kept.account_secrets.find(name);
        if (had != kept.account_secrets.end()) {
            secrets[name] = had->second;
        } else if (!same_account) {
            // Another account's keys would open nothing of this computer's account.
            secrets.erase(name);
        }
    }
    save_secrets(secrets, paths);

    config.node.id = kept.node_id;
    config.node.name = kept.node_name;
    config.account.service_url = kept.service_url;
    config.account.last_backup = kept.last_backup;
    if (!same_account) {
        config.account.account_id = kept.account_id;
        config.account.email = kept.email;
        config.account.name = kept.name;
        config.account.wrapped_key = kept.wrapped_key;
    } else if (kept.wrapped_key) {
        config.account.wrapped_key = kept.wrapped_key;
    }
    save_app_config(config, paths);
}

}  // namespace corvane
