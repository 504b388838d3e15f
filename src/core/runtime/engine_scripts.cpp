/*
 * Brings the data folder's scripts in line with the texts built into the program and prepares the
 * account's training folders. install_scripts walks the table from engine_scripts, then deletes
 * retired names; after a failed step the later ones still run, so one missing folder can lead to
 * several warnings.
 */
#include "core/runtime/engine_scripts.hpp"

#include <cerrno>
#include <cstring>
#include <exception>

#include <unistd.h>

#include <spdlog/spdlog.h>

#include "core/common/files.hpp"

namespace corvane {

// The generated sources of the build (cmake/EmbedText.cmake).
extern const std::string_view kTrainScriptText;

namespace {

constexpr const char* kRetiredScripts[] = {"finetune-lora.py", "chatterbox-server.py"};

}  // namespace

std::span<const EngineScript> engine_scripts() {
    // Built at the first call because the order of static initialisation across translation units
    // is not fixed; static storage keeps the returned span valid.
    static const EngineScript table[] = {
        {"cvn-train.py", kTrainScriptText},
    };
    return table;
}

void install_scripts(const AppPaths& paths) {
    const fs::path dir = paths.data_dir / "scripts";
    try {
        create_dirs(dir);
    } catch (const std::exception& e) {
        spdlog::warn("could not make {}: {}", dir.string(), e.what());
    }
    for (const EngineScript& script : engine_scripts()) {
        const fs::path target = dir / script.file;
        try {
            std::optional<std::string> have = read_file_if_exists(target);
            if (!have || *have != script.bytes) write_file_atomic(target, script.bytes, 0644);
        } catch (const std::exception& e) {
            spdlog::warn("could not write {}: {}", target.string(), e.what());
        }
    }
    for (const char* name : kRetiredScripts) {
        const fs::path old = dir / name;
        // ENOENT is the usual case, a script already gone, and is not worth a warning.
        if (::unlink(old.c_str()) != 0 && errno != ENOENT)
            spdlog::warn("could not remove {}: {}", old.string(), std::strerror(errno));
    }
    for (const char* folder : {"training/datasets", "training/jobs"}) {
        try {
            create_dirs(paths.account_dir / folder);
        } catch (const std::exception& e) {
            spdlog::warn("could not make {}: {}", (paths.account_dir / folder).string(), e.what());
        }
    }
}

}  // namespace corvane
