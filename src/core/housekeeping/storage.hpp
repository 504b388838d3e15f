// What the node keeps on this computer and how much room it takes (GET /api/storage), and the
// clearing of what no other route removes: the scratch folder, the library cache and the leftovers of
// stopped runtime installs (POST /api/storage/clear).
//
// The overview deletes and moves nothing; it walks every measured folder in full at each call
// (nothing is cached) and never fails on what it cannot read: a missing folder, one that cannot be
// listed or an unreadable entry gives no line, 0 bytes or 0 days. The clearing acts only on
// data/tmp, data/hf-cache and entries of data/runtime named like install leftovers, and never
// follows a symbolic link: a link is removed itself, never what it points to. Both are blocking file
// work, never run on an io thread.
#pragma once
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace corvane {

namespace fs = std::filesystem;

struct AppPaths;
struct MediaConfig;
class BlobsMeasures;

// 10 GiB: below it the page marks the free space as low.
inline constexpr uint64_t kKeepFreeBytes = 10'737'418'240;

// The size rule of every line: a regular file's length (links followed), a folder's folder_size, 0
// for anything else or what cannot be read.
uint64_t path_bytes(const fs::path& path);

// Whole days since the path's modification time (links followed); 0 when it cannot be read or lies
// in the future.
uint64_t file_age_days(const fs::path& path, std::chrono::system_clock::time_point now);

// One model of the media catalogue as the overview shows it.
struct StorageMediaModel {
    std::string label;
    std::string repo;  // "owner/name" on the model hub, or "local/..." for the person's own file or folder
};

// The media models the settings name, in catalogue order.
std::vector<StorageMediaModel> storage_media_models(const MediaConfig& media);

// The overview: {"groups": [text, media, runtime, caches, account], "total_bytes", "free_bytes",
// "keep_free", "shared_dir", "stale_partials"}, every object's members in name order. Throws Error
// only when the data folder's path is not UTF-8.
// `measures`: the engine state's blobs measures, for the media models' bytes.
nlohmann::json storage_overview(const AppPaths& paths, const std::vector<StorageMediaModel>& media_models,
                                std::chrono::system_clock::time_point now, BlobsMeasures& measures);

// Empties data/<dir> ("tmp" or "hf-cache" exactly) and gives what it held. Throws Error "Only the
// scratch files and the library cache can be cleared here." for any other name (nothing touched), or
// the system's text when the folder cannot be listed or an entry cannot be removed (what went before
// stays removed). A folder that does not exist frees 0.
uint64_t clear_storage_dir(const AppPaths& paths, std::string_view dir);

// Removes data/runtime/<name>, a name ending ".part" or ".unpack" without "/", "\" or NUL, and gives what
// it held. Throws Error "That is not a leftover of a stopped install." for any other name, or the
// system's text when it cannot be removed. Nothing there frees 0.
uint64_t clear_runtime_leftover(const AppPaths& paths, std::string_view name);

}  // namespace corvane
