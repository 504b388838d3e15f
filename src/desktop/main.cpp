// The program's entry: finds the data folder, starts logging, loads the account's settings.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <optional>

#include <spdlog/spdlog.h>

#include "core/config/config_file.hpp"
#include "core/logfile.hpp"
#include "core/paths.hpp"
#include "core/secrets.hpp"

namespace {

struct Options {
    bool headless = false;
};

Options parse_options(int argc, char** argv) {
    Options o;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--headless") == 0) o.headless = true;
    }
    return o;
}

}  // namespace

int main(int argc, char** argv) {
    const Options options = parse_options(argc, argv);
    corvane::AppPaths paths;
    try {
        paths = corvane::resolve_data_folder();
    } catch (const std::exception& e) {
        std::fprintf(stderr, "corvane: %s\n", e.what());
        return 1;
    }
    corvane::init_logging(corvane::open_log_file(paths));
    if (!std::getenv("MG_DATA_DIR")) corvane::trash_old_app_folder();

    try {
        const corvane::AppConfig config = corvane::load_app_config(paths);
        const corvane::Secrets secrets = corvane::load_secrets(paths);
        spdlog::info("data folder {}, account folder {}", paths.data_dir.string(), paths.account_dir.string());
        spdlog::info("computer {} ({}), {} providers, {} secrets", config.node.name, config.node.id,
                     config.providers.size(), secrets.size());
    } catch (const std::exception& e) {
        spdlog::error("{}", e.what());
        return 1;
    }
    if (options.headless) spdlog::info("settings loaded; the node does not serve yet");
    spdlog::shutdown();
    return 0;
}
