/*
 * Maps a media model's repository name to its folders and reports the bytes on disk and whether a
 * download is unfinished. The paths all start from media_models_dir, which creates its folder on
 * the way, so even a lookup can write to disk. Names beginning with "local/" have no folder of
 * their own here; read_local_paths finds their place in paths.json.
 */
#include "core/media/model_files.hpp"

#include <system_error>

#include <nlohmann/json.hpp>

#include "core/common/files.hpp"

namespace corvane {

namespace {

// Makes one folder name out of a name with slashes: "org/model" becomes "org--model".
std::string repo_folder_name(std::string_view repo) {
    std::string out;
    out.reserve(repo.size());
    for (char c : repo) {
        if (c == '/')
            out += "--";
        else
            out += c;
    }
    return out;
}

}  // namespace

fs::path media_models_dir(const AppPaths& paths) {
    fs::path dir = paths.data_dir / "models" / "media";
    std::error_code ec;
    fs::create_directories(dir, ec);  // a folder that cannot be made shows when it is used
    return dir;
}

fs::path media_hub_model_dir(const AppPaths& paths, std::string_view repo) {
    return media_models_dir(paths) / "hub" / "hub" / ("models--" + repo_folder_name(repo));
}

fs::path media_local_model_dir(const AppPaths& paths, std::string_view repo) {
    return media_models_dir(paths) / "local" / repo_folder_name(repo);
}

fs::path local_paths_file(const AppPaths& paths) { return media_models_dir(paths) / "local" / "paths.json"; }

std::map<std::string, std::string> read_local_paths(const AppPaths& paths) {
    std::map<std::string, std::string> out;
    std::optional<std::string> text;
    try {
        text = read_file_if_exists(local_paths_file(paths));
    } catch (const std::exception&) {
        return out;  // unreadable counts as empty; the next write replaces it
    }
    if (!text) return out;
    // With exceptions off, broken JSON gives a discarded value, which is not an object, so it
    // reads as an empty list.
    nlohmann::json value = nlohmann::json::parse(*text, nullptr, false);
    if (!value.is_object()) return out;
    for (const auto& [repo, place] : value.items())
        if (place.is_string()) out.emplace(repo, place.get<std::string>());
    return out;
}

uint64_t media_model_bytes(const AppPaths& paths, std::string_view repo) {
    // A hub model may have files in both places, so the two sizes are added.
    if (!repo.starts_with("local/"))
        return folder_size(media_hub_model_dir(paths, repo)) + folder_size(media_local_model_dir(paths, repo));
    const auto places = read_local_paths(paths);
    auto it = places.find(std::string(repo));
    if (it == places.end()) return 0;
    const fs::path place(it->second);
    std::error_code ec;
    const auto status = fs::status(place, ec);
    // A local model can be a single file or a folder; whatever is not a regular file is measured
    // by folder_size.
    if (!ec && fs::is_regular_file(status)) {
        const auto size = fs::file_size(place, ec);
        return ec ? 0 : static_cast<uint64_t>(size);
    }
    return folder_size(place);
}

bool media_download_unfinished(const AppPaths& paths, std::string_view repo) {
    std::error_code ec;
    // A missing "blobs" folder sets ec, which skips the loop and answers false: nothing was begun.
    fs::directory_iterator it(media_hub_model_dir(paths, repo) / "blobs", ec);
    for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
        const std::string name = it->path().filename().string();
        // An entry whose type cannot be read is not taken for a folder, so its name alone makes
        // the download count as unfinished.
        if (name.ends_with(".incomplete") && !it->is_directory(ec)) return true;
        ec.clear();
    }
    return false;
}

}  // namespace corvane
