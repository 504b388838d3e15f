// Where the media engine's picture, video and music models lie on disk, and how many bytes a model
// takes there.
//
// The media models folder is <data folder>/models/media: "hub" is the engine's model-hub cache
// (a repository "a/b" downloads into hub/hub/models--a--b), "local/<a--b>" holds a copy placed there
// from one the person had, and local/paths.json maps the repo of a model added from elsewhere on this
// computer ("local/<slug>") to the file or folder it lives in. Every function that forms a path in
// the media models folder makes that folder first (a failure is ignored there and shows at the next
// step). The byte counts and look-ups never fail: what cannot be read counts as empty or 0 bytes.
// Inspecting and adding a model from this computer fail with texts for the person; the person's
// file or folder is only ever read, never copied, moved or deleted. Blocking file work.
#pragma once
#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "core/config/paths.hpp"
#include "core/config/records.hpp"

namespace corvane {

namespace fs = std::filesystem;

fs::path media_models_dir(const AppPaths& paths);
// hub/hub/models--<repo with every "/" as "--">
fs::path media_hub_model_dir(const AppPaths& paths, std::string_view repo);
// local/<repo with every "/" as "--">
fs::path media_local_model_dir(const AppPaths& paths, std::string_view repo);
// local/paths.json
fs::path local_paths_file(const AppPaths& paths);

// The places of the models added from elsewhere, by repo; empty when paths.json is missing,
// unreadable or not a JSON object. Members whose value is not a string are passed over.
std::map<std::string, std::string> read_local_paths(const AppPaths& paths);

// The bytes a model takes on disk: for a "local/" repo the file (links followed) or the folder that
// paths.json records for it, 0 when none is recorded; for any other repo its hub download folder plus
// its loaded copy. 0 when nothing is there.
// `measures` keeps what was measured of the hub downloads' blobs folders (the engine state's).
class BlobsMeasures;
uint64_t media_model_bytes(const AppPaths& paths, std::string_view repo, BlobsMeasures& measures);

// The blobs folders of hub downloads as last measured, so that a folder unchanged since is not
// walked again: its entries are content-addressed files, written under a name ending ".incomplete"
// and renamed when whole, so while the folder's own identity and modification time stay as they were
// and no download into it is unfinished, its bytes are those last measured. One per process, held by
// the engine state and handed on at an account switch. Thread-safe: the mutex is held only to look
// up or store one entry.
class BlobsMeasures {
public:
    // The bytes of the blobs folder, measured again when it changed.
    uint64_t bytes(const fs::path& blobs);

private:
    struct Measure {
        uint64_t device = 0;
        uint64_t inode = 0;
        int64_t mtime_ns = 0;
        uint64_t bytes = 0;
    };
    std::mutex mutex_;
    std::map<std::string, Measure> measures_;  // by folder path; guarded by mutex_
};

// Whether the hub download of a repo is unfinished: an entry of its blobs folder ends in ".incomplete".
bool media_hub_partial(const AppPaths& paths, std::string_view repo);

// Writes paths.json (the folder "local" made first) through a ".cvn-tmp" file and a rename: pretty
// printed, members in key order, "{}" when empty, no final line break. Throws the system's text.
void write_local_paths(const AppPaths& paths, const std::map<std::string, std::string>& places);

// Drops a repo from paths.json, writing it only when the repo was there; failures are ignored.
void forget_local_path(const AppPaths& paths, std::string_view repo);

// The class a model's description (model_index.json, modular_model_index.json or config.json)
// names, lower-cased: "_class_name", else "model_type", else the first of "architectures"; empty
// when the text is not a JSON object or names none.
std::string model_class_of(std::string_view description);

// The kind of media model a lower-cased class is: "video", "music", or else "image".
const char* media_kind_of_class(std::string_view lower_class);

// What a file or folder is as a media model: {"class", "is_file", "kind", "label", "ok": true,
// "part_gb", "size_gb"}. A folder needs a model_index.json, modular_model_index.json or config.json
// and at least 50,000,000 bytes; a single file must be a .safetensors checkpoint of 1.5 to 9 GB.
// Throws the text for the person otherwise.
nlohmann::json inspect_media_model_folder(const fs::path& path);

// Adds a file or folder on this computer as a media model: inspects it, records it in paths.json
// under "local/<slug>" (with "-2", "-3" ... when the slug names another place) and puts its
// CustomMedia last in `custom` (replacing one of the same repo). Returns the repo. A failure (the
// inspection's text, a single file added as video or music, paths.json not written) changes neither
// `custom` nor paths.json.
std::string add_local_media_model(std::vector<CustomMedia>& custom, const AppPaths& paths, const fs::path& path,
                                  std::string_view kind, std::string_view label);

}  // namespace corvane
