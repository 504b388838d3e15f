// The options of a node started by a benchmark: the runner build's background check, which asks the
// update and release addresses on the internet, does not run during a measurement.
#pragma once
#include <chrono>
#include <filesystem>
#include <string>

#include "core/config/config_file.hpp"
#include "core/config/paths.hpp"
#include "core/config/secrets.hpp"
#include "server/node.hpp"

namespace corvane::bench {

inline NodeOptions offline_node_options() {
    NodeOptions options;
    options.timings.runtime_check_delay = std::chrono::hours(24 * 365);
    return options;
}

// The data folder in `dir` with no model services and 20 access keys, "cvn_bench-key-0" to "-19".
inline AppPaths keyed_data_folder(const std::filesystem::path& dir) {
    AppPaths paths = resolve_data_folder(dir);
    AppConfig config = load_app_config(paths);
    config.providers.clear();
    save_app_config(config, paths);
    Secrets secrets;
    for (int i = 0; i < 20; ++i) secrets["api_key_app-" + std::to_string(i)] = "cvn_bench-key-" + std::to_string(i);
    save_secrets(secrets, paths);
    return paths;
}

}  // namespace corvane::bench
