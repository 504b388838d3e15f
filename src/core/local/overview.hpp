// The local models overview (the answer of GET /api/local) and its pieces: the model runner's
// state, the managed runtimes, this computer's hardware and free disk space, the installed models
// with what their headers say, the running model downloads, the saved variants and the catalogue
// cards with their fit labels and the recommended one. Objects built member by member print their
// members in byte order of their names; records (an origin, a variant, a download entry, a runtime
// component) keep their declared order. Never fails: every piece that cannot be read gives its
// empty value. Blocking: call it through run_blocking.
#pragma once
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "core/config/paths.hpp"
#include "core/config/records.hpp"
#include "core/local/catalog.hpp"
#include "core/local/hardware.hpp"
#include "core/local/models_dir.hpp"

namespace corvane {

namespace fs = std::filesystem;

struct LocalModelState;

// A look-up of the download registry by key.
using DownloadLookup = std::function<std::optional<DownloadState>(const std::string& key)>;

// What the overview reads of the runner table and the download registry, which the runtimes
// module keeps: the registry look-up (empty: no downloads) and whether the model runner runs.
struct OverviewSources {
    DownloadLookup downloads;
    bool runner_running = false;
};

// The whole answer: {"catalog", "components", "downloading", "engine_parts", "free_disk_bytes",
// "hardware", "installed", "runtime", "supported", "variants"}. Never fails.
nlohmann::ordered_json local_models_overview(const LocalModelState& state, const OverviewSources& sources);

// One catalogue row as the page shows it: its download repository, whether it is installed, its fit
// here, whether it is the recommended one, and the download states of the model and its picture part.
nlohmann::ordered_json catalog_card(const CatalogModel& row, const std::vector<InstalledModel>& installed,
                                    const Hardware& hardware, const std::optional<std::string>& best_id,
                                    const AppPaths& paths, const DownloadLookup& lookup);

// The download state of one partial file, keyed by its file name: its registry entry ({"completed"
// (the file's size unless it runs), "error", "key", "speed", "state", "total"}), else a "paused"
// entry when the file holds bytes, else null.
nlohmann::ordered_json hub_file_download_state(const DownloadLookup& lookup, const fs::path& partial);

}  // namespace corvane
