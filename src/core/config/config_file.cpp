#include "core/config/config_file.hpp"

#include <cerrno>
#include <cstdlib>
#include <sys/stat.h>

#include <spdlog/spdlog.h>

#include "core/common/error.hpp"
#include "core/common/files.hpp"
#include "core/common/text.hpp"
#include "core/config/paths.hpp"
#include "core/config/secrets.hpp"
#include "core/config/settings_secrets.hpp"
#include "core/common/uuid.hpp"

namespace corvane {

namespace {

fs::path config_path(const AppPaths& paths) {
    return paths.account_dir / "config.toml";
}

// Keep the permissions a person gave the file; a new file is owner-only, since settings typed into
// forms can hold passwords.
unsigned config_mode(const fs::path& path) {
    struct stat st;
    if (::stat(path.c_str(), &st) == 0) return st.st_mode & 07777;
    return 0600;
}

// Older files were written before the media defaults were settled: sharing on, a real time limit.
bool correct_media_once(AppConfig& config) {
    if (config.media.defaults_fixed) return false;
    config.media.share = true;
    config.media.defaults_fixed = true;
    if (config.media.timeout_secs == 0) config.media.timeout_secs = 1200;
    return true;
}

}  // namespace

std::string computer_name_from(const std::optional<std::string>& hostname_env, const fs::path& etc_hostname) {
    std::string name;
    if (hostname_env) {
        name = *hostname_env;
    } else {
        try {
            name = std::string(trim_ascii(read_file(etc_hostname)));
        } catch (const Error& e) {
            // A computer without a readable /etc/hostname gets the generic name below.
            spdlog::debug("computer name: {}", e.what());
            name.clear();
        }
    }
    if (name.empty() || name == "localhost") return "This computer";
    return name;
}

std::string computer_name() {
    const char* env = std::getenv("HOSTNAME");
    return computer_name_from(env ? std::optional<std::string>(env) : std::nullopt, "/etc/hostname");
}

namespace {

// The first configuration of a new account, named `computer_name`, with a new node id.
AppConfig first_app_config(const std::string& name) {
    AppConfig c;
    c.node = NodeConfig{new_uuid_v4(), name};
    c.phone = PhoneConfig::when_section_missing();
    // A new account's media choices are already the settled ones; the correction is for old files.
    c.media.defaults_fixed = true;
    c.server = ServerConfig{};
    ProviderConfig ollama;
    ollama.kind = ProviderKind::ollama;
    ollama.base_url = "http://127.0.0.1:11434";
    ollama.locality = Locality::local;
    ollama.enabled = true;
    c.providers["ollama"] = ollama;
    return c;
}

// Secrets written into config.toml by hand go to secrets.toml; true when the configuration now
// holds references in their place.
bool move_plain_secrets(AppConfig& config, const AppPaths& paths, SecretsKeeper* keeper) {
    AppConfig moved = config;
    SecretPlan plan = take_config_secrets(moved);
    if (plan.empty()) return false;
    try {
        SecretsKeeper own;
        file_secrets(paths, keeper ? *keeper : own, plan);
    } catch (const Error& e) {
        // They stay where they are, shown nowhere; the next load tries again.
        spdlog::warn("config.toml: secrets written into it could not be moved to secrets.toml yet: {}", e.what());
        return false;
    }
    config = std::move(moved);
    return true;
}

}  // namespace

AppConfig load_app_config(const AppPaths& paths, SecretsKeeper* keeper) {
    const fs::path path = config_path(paths);
    AppConfig config;
    // Only a file that is not there counts as missing: one that exists but cannot be read is an
    // error, and nothing is written over it.
    std::optional<std::string> text = read_file_if_exists(path);
    if (text) {
        // A file written by hand may hold only the sections a person set: its node is the one a
        // first start would give it, this computer's node id when there is one.
        bool node_added = false;
        const auto first_node = [&] {
            std::optional<std::string> id = read_node_id(paths);
            return NodeConfig{id ? std::move(*id) : new_uuid_v4(), computer_name()};
        };
        config = app_config_from_toml(*text, first_node, node_added);
        const bool corrected = correct_media_once(config);
        const bool moved = move_plain_secrets(config, paths, keeper);
        if (node_added || corrected || moved) {
            try {
                save_app_config(config, paths);
            } catch (const Error& e) {
                // The corrected values stay in memory; the next save writes them.
                spdlog::warn("config.toml: the corrected settings could not be saved yet: {}", e.what());
            }
        }
    } else {
        config = first_app_config(computer_name());
        save_app_config(config, paths);
    }

    std::optional<std::string> node_id = read_node_id(paths);
    if (!node_id) {
        write_node_id(paths, config.node.id);
    } else if (*node_id != config.node.id) {
        config.node.id = *node_id;
        try {
            save_app_config(config, paths);
        } catch (const Error& e) {
            // The node id file is the one that counts; config.toml catches up at its next save.
            spdlog::warn("config.toml: the node id from the node-id file could not be saved yet: {}", e.what());
        }
    }
    return config;
}

void save_app_config(const AppConfig& config, const AppPaths& paths) {
    const fs::path path = config_path(paths);
    // The settings a newer copy of the program wrote there, which this one does not know, stay.
    const std::optional<std::string> before = read_file_if_exists(path);
    const std::string text = app_config_to_toml(config, before.value_or(""));
    write_file_atomic(path, text, config_mode(path));
}

void save_app_config_with_secrets(const AppConfig& config, const SecretPlan& plan, const AppPaths& paths,
                                  SecretsKeeper& keeper) {
    if (plan.empty()) {
        save_app_config(config, paths);
        return;
    }
    const fs::path path = config_path(paths);
    const std::optional<std::string> before = read_file_if_exists(path);
    const unsigned mode = config_mode(path);
    save_app_config(config, paths);
    try {
        file_secrets(paths, keeper, plan);
    } catch (const std::exception&) {
        try {
            if (before) {
                write_file_atomic(path, *before, mode);
            } else {
                fs::remove(path);
            }
        } catch (const std::exception& e) {
            // config.toml now names secrets that were never filed: they read as empty.
            spdlog::error("config.toml could not be put back after secrets.toml failed: {}", e.what());
        }
        throw;
    }
}

ServerConfig effective_server_config(const AppConfig& config) {
    return config.server.value_or(ServerConfig{});
}

}  // namespace corvane
