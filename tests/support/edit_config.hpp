// Changes config.toml of an account folder the way a test wants it: read, changed, written whole.
#pragma once
#include <functional>

#include "core/config/config_file.hpp"
#include "core/config/paths.hpp"
#include "core/config/records.hpp"

namespace corvane::test {

inline void edit_config(const AppPaths& paths, const std::function<void(AppConfig&)>& change) {
    AppConfig config = load_app_config(paths);
    change(config);
    save_app_config(config, paths);
}

}  // namespace corvane::test
