// The account's named secrets (secrets.toml) and "secret:<name>" references to them.
#pragma once
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace corvane {

struct AppPaths;

// Secret name to secret value; kept in ascending byte order of the names.
using Secrets = std::map<std::string, std::string>;

// Loads secrets.toml of the account folder; a missing file is created empty (0600) first.
Secrets load_secrets(const AppPaths& paths);

// Rewrites secrets.toml whole, owner-only (0600).
void save_secrets(const Secrets& secrets, const AppPaths& paths);

// Exact, case-sensitive lookup.
std::optional<std::string> get_secret(const Secrets& secrets, const std::string& name);

// The node API's access keys: (label, value) for every secret named "api_key_<label>"; the label is
// the rest of the name after that one prefix ("api_key_api_key_x" is labelled "api_key_x").
std::vector<std::pair<std::string, std::string>> list_api_keys(const Secrets& secrets);

// "secret:<name>" gives the stored value (empty when there is none); any other text is returned as is.
std::string resolve_secret_ref(const Secrets& secrets, const std::string& text);

// What a running node keeps of one account folder's secrets.toml: a lock that makes every
// read-change-write of the file one at a time, and the access keys' values in memory, so that the
// access guard reads no file. The keys are those of the file as last read or written here.
class SecretsKeeper {
public:
    // The stored access keys' values, in the order of their names.
    std::vector<std::string> access_keys() const;
    // Takes the access keys of secrets just read or written.
    void keep_keys_of(const Secrets& secrets);

private:
    friend void change_secrets(const AppPaths&, SecretsKeeper&, const std::function<void(Secrets&)>&);
    friend Secrets load_secrets_kept(const AppPaths&, SecretsKeeper&);
    std::mutex writes_;                // held for a whole read-change-write; taken before keys_mutex_
    mutable std::mutex keys_mutex_;    // guards access_keys_
    std::vector<std::string> access_keys_;
};

// Reads secrets.toml of the account folder, lets `change` alter it and writes it back, one change at
// a time per keeper; then the keeper's access keys are those written. Blocking work. Throws the
// reading or writing error (the keeper is unchanged then).
void change_secrets(const AppPaths& paths, SecretsKeeper& keeper, const std::function<void(Secrets&)>& change);

// Loads secrets.toml between the keeper's changes and keeps its access keys, so that keys read here
// never replace those of a change written meanwhile. Blocking work. Throws load_secrets' error (the
// keeper is unchanged then).
Secrets load_secrets_kept(const AppPaths& paths, SecretsKeeper& keeper);

}  // namespace corvane
