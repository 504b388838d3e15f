#include "core/config/secrets.hpp"

#include <sys/stat.h>

#include "core/record/value.hpp"
#include "core/common/error.hpp"
#include "core/common/files.hpp"
#include "core/config/paths.hpp"

namespace corvane {

namespace {

constexpr unsigned kOwnerOnly = 0600;
constexpr std::string_view kSecretPrefix = "secret:";
constexpr std::string_view kApiKeyPrefix = "api_key_";

fs::path secrets_path(const AppPaths& paths) {
    return paths.account_dir / "secrets.toml";
}

}  // namespace

Secrets load_secrets(const AppPaths& paths) {
    const fs::path path = secrets_path(paths);
    std::optional<std::string> text = read_file_if_exists(path);
    if (!text) {
        Secrets empty;
        save_secrets(empty, paths);
        return empty;
    }
    try {
        rec::Value root = rec::parse_toml(*text);
        Secrets out;
        for (const auto& [name, value] : root.members) {
            if (value.kind != rec::Value::Kind::String)
                throw rec::ReadError("invalid type: " + rec::describe(value) + ", expected a string", value.place);
            out[name] = value.text;
        }
        return out;
    } catch (const rec::ReadError& e) {
        throw Error(rec::format_toml_error(*text, e));
    }
}

void save_secrets(const Secrets& secrets, const AppPaths& paths) {
    rec::Value root = rec::Value::table();
    for (const auto& [name, value] : secrets) root.add(name, rec::Value::of_text(value));
    // The temporary file is created owner-only and renamed over the old one, so the secrets are
    // never readable by others and a failed write leaves the old file whole.
    write_file_atomic(secrets_path(paths), rec::emit_toml(root), kOwnerOnly);
}

std::optional<std::string> get_secret(const Secrets& secrets, const std::string& name) {
    auto it = secrets.find(name);
    if (it == secrets.end()) return std::nullopt;
    return it->second;
}

std::vector<std::pair<std::string, std::string>> list_api_keys(const Secrets& secrets) {
    std::vector<std::pair<std::string, std::string>> out;
    for (const auto& [name, value] : secrets) {
        if (name.size() < kApiKeyPrefix.size() || name.compare(0, kApiKeyPrefix.size(), kApiKeyPrefix) != 0) continue;
        // One prefix comes off, so that the label shown is the one that removes the key.
        out.emplace_back(name.substr(kApiKeyPrefix.size()), value);
    }
    return out;
}

std::string resolve_secret_ref(const Secrets& secrets, const std::string& text) {
    if (text.size() < kSecretPrefix.size() || text.compare(0, kSecretPrefix.size(), kSecretPrefix) != 0) return text;
    auto it = secrets.find(text.substr(kSecretPrefix.size()));
    return it == secrets.end() ? std::string() : it->second;
}

std::vector<std::string> SecretsKeeper::access_keys() const {
    std::lock_guard lock(keys_mutex_);
    return access_keys_;
}

void SecretsKeeper::keep_keys_of(const Secrets& secrets) {
    std::vector<std::string> keys;
    for (auto& [label, key] : list_api_keys(secrets)) keys.push_back(std::move(key));
    std::lock_guard lock(keys_mutex_);
    access_keys_ = std::move(keys);
}

void change_secrets(const AppPaths& paths, SecretsKeeper& keeper, const std::function<void(Secrets&)>& change) {
    std::lock_guard lock(keeper.writes_);
    Secrets secrets = load_secrets(paths);
    change(secrets);
    save_secrets(secrets, paths);
    keeper.keep_keys_of(secrets);
}

Secrets load_secrets_kept(const AppPaths& paths, SecretsKeeper& keeper) {
    std::lock_guard lock(keeper.writes_);
    Secrets secrets = load_secrets(paths);
    keeper.keep_keys_of(secrets);
    return secrets;
}

}  // namespace corvane
