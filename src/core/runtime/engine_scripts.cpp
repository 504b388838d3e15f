#include "core/runtime/engine_scripts.hpp"

#include <spdlog/spdlog.h>

#include "core/common/files.hpp"

namespace corvane {

// Generated at build time from src/core/media/engine/cvn_media.py (cmake/EmbedFiles.cmake).
extern const std::string_view kCvnMediaScript;

namespace {

const EmbeddedScript kScripts[] = {
    {"cvn-media.py", kCvnMediaScript},
};

}  // namespace

std::span<const EmbeddedScript> embedded_scripts() { return kScripts; }

void install_scripts(const AppPaths& paths) {
    const fs::path folder = paths.data_dir / "scripts";
    try {
        create_dirs(folder);
    } catch (const std::exception& e) {
        spdlog::warn("scripts not written to {}: {}", folder.string(), e.what());
        return;
    }
    for (const EmbeddedScript& script : kScripts) {
        const fs::path file = folder / std::string(script.name);
        try {
            if (read_file_if_exists(file) == std::optional<std::string>(std::string(script.bytes))) continue;
            write_file_atomic(file, script.bytes, 0644);
        } catch (const std::exception& e) {
            spdlog::warn("script {} not written: {}", file.string(), e.what());
        }
    }
}

}  // namespace corvane
