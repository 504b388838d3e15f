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
    return KeptSignIn{
        .account_token = get_secret(secrets, kAccountTokenSecret),
        .backup_key = get_secret(secrets, kBackupKeySecret),
        .node_id = std::move(node_id),
        .node_name = std::move(node_name),
        .service_url = load_app_config(paths).account.service_url,
        .last_backup = std::move(last_backup),
    };
}

void put_back_sign_in(const AppPaths& paths, const KeptSignIn& kept) {
    Secrets secrets = load_secrets(paths);
    if (kept.account_token) secrets[kAccountTokenSecret] = *kept.account_token;
    if (kept.backup_key) secrets[kBackupKeySecret] = *kept.backup_key;
    save_secrets(secrets, paths);

    AppConfig config = load_app_config(paths);
    config.node.id = kept.node_id;
    config.node.name = kept.node_name;
    config.account.service_url = kept.service_url;
    config.account.last_backup = kept.last_backup;
    save_app_config(config, paths);
}

}  // namespace corvane
