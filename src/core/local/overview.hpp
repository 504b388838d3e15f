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

#include <nlohmann/json.hpp>

#include "core/config/records.hpp"

namespace corvane {

namespace fs = std::filesystem;

// A look-up of the download registry by key.
using DownloadLookup = std::function<std::optional<DownloadState>(const std::string& key)>;

// The download state of one partial file, keyed by its file name: its registry entry ({"completed"
// (the file's size unless it runs), "error", "key", "speed", "state", "total"}), else a "paused"
// entry when the file holds bytes, else null.
nlohmann::ordered_json hub_file_download_state(const DownloadLookup& lookup, const fs::path& partial);

}  // namespace corvane
