// Where the media engine's picture, video and music models lie on disk, and how many bytes a model
// takes there.
//
// The media models folder is <data folder>/models/media: "hub" is the engine's model-hub cache
// (a repository "a/b" downloads into hub/hub/models--a--b), "local/<a--b>" holds a copy placed there
// from one the person had, and local/paths.json maps the repo of a model added from elsewhere on this
// computer ("local/<slug>") to the file or folder it lives in. Every function that forms a path in
// the media models folder makes that folder first (a failure is ignored there and shows at the next
// step). Nothing here fails: what cannot be read counts as empty or 0 bytes. Blocking file work.
#pragma once
#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>

#include "core/config/paths.hpp"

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
uint64_t media_model_bytes(const AppPaths& paths, std::string_view repo);

// Whether the model's download stopped before its end: its hub download folder's "blobs" folder
// holds a file whose name ends ".incomplete". False too when that folder cannot be listed.
bool media_download_unfinished(const AppPaths& paths, std::string_view repo);

}  // namespace corvane
