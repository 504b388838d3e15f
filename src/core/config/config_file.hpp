// config.toml of an account folder: loading (with the first configuration of a new account),
// saving, and the node API's effective address settings.
#pragma once
#include <filesystem>
#include <optional>
#include <string>

#include "core/config/records.hpp"

namespace corvane {

struct AppPaths;
struct SecretPlan;
class SecretsKeeper;

// Loads config.toml, making and saving the first configuration when the file does not exist yet.
// Applies the one-time media correction to older files and keeps node.id equal to the data
// folder's node-id file. A secret found there as a plain value (a hand edit) is moved to
// secrets.toml, one change through `keeper` (a keeper of its own when none is given), and the file
// saved holding its reference; when the secrets cannot be written the values stay as they are, with
// a warning. Throws Error (the file system's text, or the reader's positioned text).
AppConfig load_app_config(const AppPaths& paths, SecretsKeeper* keeper = nullptr);

// Replaces config.toml (through a temporary file and a rename) with the configuration, keeping the
// settings of the file there that this copy does not know, as a newer copy of the program wrote
// them (app_config_to_toml with the file's text): a setting this copy knows comes from `config`
// alone. Throws Error, also when the file there cannot be read; it then stays as it was.
void save_app_config(const AppConfig& config, const AppPaths& paths);

// Saves config.toml and files the plan's secrets (one change of secrets.toml through `keeper`) as
// one unit: config.toml first, so a configuration that cannot be saved leaves secrets.toml
// untouched; when the secrets then cannot be filed, config.toml is put back byte for byte as it was
// (removed when there was none) and the secrets' error is thrown. With an empty plan it is
// save_app_config. Throws Error.
void save_app_config_with_secrets(const AppConfig& config, const SecretPlan& plan, const AppPaths& paths,
                                  SecretsKeeper& keeper);

// The `server` member, or bind "0.0.0.0", port 7788, require_auth false when there is none.
ServerConfig effective_server_config(const AppConfig& config);

// This computer's name: $HOSTNAME unchanged when set, else /etc/hostname trimmed; an empty name
// or "localhost" gives "This computer".
std::string computer_name();
std::string computer_name_from(const std::optional<std::string>& hostname_env, const std::filesystem::path& etc_hostname);

}  // namespace corvane
