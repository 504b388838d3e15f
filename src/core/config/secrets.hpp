// The account's named secrets (secrets.toml) and "secret:<name>" references to them.
#pragma once
#include <map>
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

// The node API's access keys: (label, value) for every secret named "api_key_<label>".
std::vector<std::pair<std::string, std::string>> list_api_keys(const Secrets& secrets);

// "secret:<name>" gives the stored value (empty when there is none); any other text is returned as is.
std::string resolve_secret_ref(const Secrets& secrets, const std::string& text);

}  // namespace corvane
