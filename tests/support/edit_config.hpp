// Changes config.toml of an account folder the way a test wants it: read, changed, written whole;
// and the common change of pointing a provider at a local stand-in.
#pragma once
#include <functional>
#include <string>

#include "core/config/config_file.hpp"
#include "core/config/paths.hpp"
#include "core/config/records.hpp"
#include "core/config/secrets.hpp"

namespace corvane::test {

inline void edit_config(const AppPaths& paths, const std::function<void(AppConfig&)>& change) {
    AppConfig config = load_app_config(paths);
    change(config);
    save_app_config(config, paths);
}

// Adds the OpenAI-compatible provider `id` at `base_url`, its key stored as the secret "key_<id>".
inline void add_keyed_provider(const AppPaths& paths, const std::string& id, const std::string& base_url,
                               Locality locality = Locality::cloud) {
    Secrets secrets = load_secrets(paths);
    secrets["key_" + id] = "test-key";
    save_secrets(secrets, paths);
    edit_config(paths, [&](AppConfig& c) {
        ProviderConfig p;
        p.base_url = base_url;
        p.locality = locality;
        p.secret = "key_" + id;
        c.providers[id] = p;
    });
}

}  // namespace corvane::test
