/*
 * Works out where a media model's files lie, measures their bytes, and judges whether a file or
 * folder on this computer can be added as a model. Paths in the media models folder start from
 * media_models_dir, and paths.json ties a "local/" repo to its real place, so adding, measuring
 * and forgetting such a model all begin with read_local_paths. Adding inspects first, then writes
 * paths.json, and changes the caller's list last, so that a failure on the way leaves the list as
 * it was. Hub downloads are measured through BlobsMeasures, which remembers earlier results and
 * may be shared by threads.
 */
#include "core/runtime/model_files.hpp"

#include <dirent.h>
#include <sys/stat.h>

#include <map>
#include <mutex>

#include <system_error>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/common/error.hpp"
#include "core/common/files.hpp"
#include "core/common/json_strict.hpp"
#include "core/common/text.hpp"
#include "core/runtime/copies.hpp"

#include <spdlog/spdlog.h>

namespace corvane {

namespace {

// Turns a repo into a single folder name, so "a/b" becomes "a--b" and makes no nested folder.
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

constexpr uint64_t kLeastFolderBytes = 50'000'000;

// The name's extension: the text after its last "." unless that "." is its first character.
std::string_view extension_of(std::string_view name) {
    // A dot in first place does not count, so ".safetensors" has no extension and is all stem.
    // "a.b.safetensors" gives "safetensors" here and "a.b" from stem_of.
    const size_t dot = name.rfind('.');
    return dot == std::string_view::npos || dot == 0 ? std::string_view() : name.substr(dot + 1);
}

// The name without its extension.
std::string_view stem_of(std::string_view name) {
    const size_t dot = name.rfind('.');
    return dot == std::string_view::npos || dot == 0 ? name : name.substr(0, dot);
}

// The stem with every "-" and "_" as a space: the label a model is offered under.
std::string suggested_label(const fs::path& path) {
    std::string label(stem_of(path_file_name(path)));
    for (char& c : label)
        if (c == '-' || c == '_') c = ' ';
    return label;
}

// The class the model's description file names (model_class_of); empty when the file cannot be read.
std::string model_class(const fs::path& description) {
    std::optional<std::string> text;
    try {
        text = read_file(description);
    } catch (const std::exception&) {
        return "";  // an unreadable description still lets the folder through
    }
    return model_class_of(*text);
}

// The largest regular file below a folder (links not followed); 0 when there is none.
uint64_t largest_file(const fs::path& folder) {
    uint64_t largest = 0;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(folder, fs::directory_options::skip_permission_denied, ec);
         !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
        // A failure on one entry goes into its own code and skips that entry alone; a failure in
        // ec ends the walk with the largest size found so far.
        std::error_code entry_ec;
        // is_regular_file follows links, so is_symlink is asked as well to keep a linked file out
        // of the result.
        if (!it->is_regular_file(entry_ec) || it->is_symlink(entry_ec)) continue;
        const auto size = it->file_size(entry_ec);
        if (!entry_ec && size > largest) largest = size;
    }
    return largest;
}

// For a folder part_gb is its largest single file; for a checkpoint file it equals size_gb. The
// sizes are in units of 1e9 bytes.
nlohmann::json inspection(bool is_file, const char* kind, std::string label, float size_gb, float part_gb,
                          std::string cls) {
    return nlohmann::json{{"class", std::move(cls)}, {"is_file", is_file}, {"kind", kind},
                          {"label", std::move(label)}, {"ok", true}, {"part_gb", part_gb}, {"size_gb", size_gb}};
}

}  // namespace

// The three keys are tried in order, and one that is present but not a string falls through to the
// next. {"_class_name": 3, "model_type": "LTX"} therefore gives "ltx".
std::string model_class_of(std::string_view description) {
    const nlohmann::json value = try_parse_json_strict(description);
    if (!value.is_object()) return "";
    std::string name;
    if (auto it = value.find("_class_name"); it != value.end() && it->is_string()) {
        name = it->get<std::string>();
    } else if (auto type = value.find("model_type"); type != value.end() && type->is_string()) {
        name = type->get<std::string>();
    } else if (auto list = value.find("architectures");
               list != value.end() && list->is_array() && !list->empty() && list->front().is_string()) {
        name = list->front().get<std::string>();
    }
    return ascii_lower(name);
}

// Expects lower-case text, since the parts are compared as they stand. Video parts are tested
// before music parts, so a name holding both counts as video: "wanpipeline" is "video",
// "stableaudiopipeline" is "music" through "audio", and an empty class is "image".
const char* media_kind_of_class(std::string_view lower) {
    auto has = [lower](std::string_view part) { return lower.find(part) != std::string_view::npos; };
    if (has("video") || has("wan") || has("ltx") || has("cog") || has("hunyuan")) return "video";
    if (has("music") || has("audio") || has("ace") || has("stable_audio")) return "music";
    return "image";
}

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
    nlohmann::json value = try_parse_json_strict(*text);
    if (!value.is_object()) return out;
    for (const auto& [repo, place] : value.items())
        if (place.is_string()) out.emplace(repo, place.get<std::string>());
    return out;
}

namespace {

// Joins seconds and nanoseconds into one number, so that two changes within the same second still
// differ: 5 s and 7 ns give 5,000,000,007.
int64_t mtime_ns(const struct stat& st) {
    return static_cast<int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
}

// The bytes of a hub download folder: its blobs (see BlobsMeasures) and everything else in it.
uint64_t hub_download_bytes(const fs::path& hub, BlobsMeasures& measures) {
    uint64_t total = 0;
    std::error_code ec;
    for (fs::directory_iterator it(hub, ec), end; !ec && it != end; it.increment(ec)) {
        // The link itself is looked at, not its target, so a link lying directly in this folder
        // matches neither branch below and adds nothing.
        const fs::file_status status = it->symlink_status(ec);
        if (ec) {
            // The loop condition reads ec too. If one unreadable entry left it set, the remaining
            // entries would not be counted.
            ec.clear();
            continue;
        }
        // Only the folder named "blobs" goes through the remembered measures; the other folders
        // are walked at each call.
        if (fs::is_directory(status))
            total += it->path().filename() == "blobs" ? measures.bytes(it->path()) : folder_size(it->path());
        else if (fs::is_regular_file(status))
            if (const auto size = it->file_size(ec); !ec) total += static_cast<uint64_t>(size);
        ec.clear();
    }
    return total;
}

}  // namespace

// Answers from the stored measure while device, inode and modification time all match, and walks
// the folder otherwise. The walk runs without the mutex, so two threads may measure the same
// folder at once; the later one to finish then stores its result over the other's.
uint64_t BlobsMeasures::bytes(const fs::path& blobs) {
    // The folder's state is taken before the walk. If an entry is added or renamed during the
    // walk, the stored time is already out of date and the next call measures again; a stat taken
    // afterwards could tie an old byte count to the new time.
    struct stat st {};
    if (::stat(blobs.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return folder_size(blobs);
    {
        std::lock_guard lock(mutex_);
        auto it = measures_.find(blobs.string());
        // Device and inode are compared as well as the time, so another folder put at the same
        // path is not mistaken for the measured one.
        if (it != measures_.end() && it->second.device == st.st_dev && it->second.inode == st.st_ino &&
            it->second.mtime_ns == mtime_ns(st))
            return it->second.bytes;
    }
    const uint64_t bytes = folder_size(blobs);
    // Looked for after the walk: a download still being written makes the count just taken unfit
    // for keeping, though it is still returned.
    bool unfinished = false;
    if (DIR* folder = ::opendir(blobs.c_str())) {
        while (dirent* entry = ::readdir(folder))
            if (std::string_view(entry->d_name).ends_with(".incomplete")) unfinished = true;
        ::closedir(folder);
    }
    std::lock_guard lock(mutex_);
    if (unfinished)
        measures_.erase(blobs.string());  // a growing file changes no folder time
    else
        measures_[blobs.string()] = Measure{st.st_dev, st.st_ino, mtime_ns(st), bytes};
    return bytes;
}

// Only the "local/" prefix decides which way is taken. Another repo may have both a hub download
// and a loaded copy, and the two are added together.
uint64_t media_model_bytes(const AppPaths& paths, std::string_view repo, BlobsMeasures& measures) {
    if (!repo.starts_with("local/"))
        return hub_download_bytes(media_hub_model_dir(paths, repo), measures) +
               folder_size(media_local_model_dir(paths, repo));
    const auto places = read_local_paths(paths);
    auto it = places.find(std::string(repo));
    if (it == places.end()) return 0;
    const fs::path place(it->second);
    std::error_code ec;
    // fs::status follows links, so a recorded link to a checkpoint counts with the size of its
    // target.
    const auto status = fs::status(place, ec);
    if (!ec && fs::is_regular_file(status)) {
        const auto size = fs::file_size(place, ec);
        return ec ? 0 : static_cast<uint64_t>(size);
    }
    return folder_size(place);
}

// Reads the folder anew at each call rather than asking BlobsMeasures, and stops at the first
// unfinished entry. A folder that cannot be opened counts as not partial.
bool media_hub_partial(const AppPaths& paths, std::string_view repo) {
    DIR* folder = ::opendir((media_hub_model_dir(paths, repo) / "blobs").c_str());
    if (!folder) return false;
    bool unfinished = false;
    while (dirent* entry = ::readdir(folder))
        if (std::string_view(entry->d_name).ends_with(".incomplete")) {
            unfinished = true;
            break;
        }
    ::closedir(folder);
    return unfinished;
}

void write_local_paths(const AppPaths& paths, const std::map<std::string, std::string>& places) {
    const fs::path file = local_paths_file(paths);
    // media_models_dir makes only the folder above "local", so "local" has to be made here before
    // the file can be written.
    create_dirs(file.parent_path());
    const nlohmann::json value(places);
    // The replace handler puts a replacement character where a string is not valid UTF-8; the
    // default handler would throw and the list would not be saved.
    write_file_atomic(file, value.dump(2, ' ', false, nlohmann::json::error_handler_t::replace));
}

void forget_local_path(const AppPaths& paths, std::string_view repo) {
    auto places = read_local_paths(paths);
    // Nothing was erased, so the file is left untouched, and a missing paths.json is not created
    // just to forget a repo.
    if (places.erase(std::string(repo)) == 0) return;
    try {
        write_local_paths(paths, places);
    } catch (const std::exception& e) {
        spdlog::warn("paths.json not written after {} was taken off the list: {}", repo, e.what());
    }
}

// Throws for whatever cannot be used, so a returned object always has "ok" true. Folders are
// judged by a description file and total size, single files by extension and size alone; the
// content of a checkpoint is not read.
nlohmann::json inspect_media_model_folder(const fs::path& path) {
    std::error_code ec;
    const fs::file_status status = fs::status(path, ec);
    if (ec || !fs::exists(status)) throw Error(fmt::format("{} was not found.", path.string()));
    if (fs::is_directory(status)) {
        std::optional<fs::path> description;
        // The first name found wins: a folder with both model_index.json and config.json is
        // described by model_index.json.
        for (const char* name : {"model_index.json", "modular_model_index.json", "config.json"})
            if (!description && is_file_following_links(path / name)) description = path / name;
        if (!description)
            throw Error(
                "That folder is not a model the engine can read. A model folder holds a model_index.json (or "
                "config.json) with the model's parts beside it. A single checkpoint file works too.");
        const std::string cls = model_class(*description);
        const uint64_t total = folder_size(path);
        // Exactly 50,000,000 bytes is enough; one byte less is refused.
        if (total < kLeastFolderBytes)
            throw Error(fmt::format("That folder holds a description of a model but not its weights ({} in all). The "
                                    "engine needs the whole model.",
                                    human_size(total)));
        return inspection(false, media_kind_of_class(cls), suggested_label(path), static_cast<float>(total / 1e9),
                          static_cast<float>(largest_file(path) / 1e9), cls);
    }
    const std::string name = path_file_name(path);
    // The extension is compared in lower case, so "Model.SafeTensors" is accepted.
    if (ascii_lower(extension_of(name)) != "safetensors")
        throw Error(fmt::format("The engine reads model folders and .safetensors checkpoint files. {} is neither.", name));
    const uint64_t bytes = fs::file_size(path, ec);
    if (ec) throw Error(ec.message());
    const float size_gb = static_cast<float>(bytes / 1e9);
    // Both ends are allowed. 2,130,000,000 bytes become 2.13 and pass; 9,500,000,000 become 9.5
    // and are refused.
    if (size_gb < 1.5f || size_gb > 9.0f)
        throw Error(fmt::format(
            "That file is {} and is not a whole model: a checkpoint the engine can run on its own is a Stable "
            "Diffusion 1.5 (about 2 to 4 GB) or XL (about 6 to 7 GB) file. A bigger file is one part of a model; its "
            "other parts live in a folder, so add the folder instead.",
            human_size(bytes)));
    // The class is chosen by size: 2.13 GB gives "stable-diffusion-1.5", 6.9 GB gives
    // "stable-diffusion-xl", and exactly 4.5 GB still counts as 1.5.
    return inspection(true, "image", suggested_label(path), size_gb, size_gb,
                      size_gb > 4.5f ? "stable-diffusion-xl" : "stable-diffusion-1.5");
}

std::string add_local_media_model(std::vector<CustomMedia>& custom, const AppPaths& paths, const fs::path& path,
                                  std::string_view kind_text, std::string_view label) {
    const nlohmann::json found = inspect_media_model_folder(path);
    // The kind comes from the caller, not from the inspection; any text other than "video" or
    // "music" means "image".
    const std::string kind = kind_text == "video" ? "video" : kind_text == "music" ? "music" : "image";
    if (found["is_file"] == true && kind != "image")
        throw Error("A single checkpoint file is read as a picture model. For video or music, add the model's folder.");

    auto places = read_local_paths(paths);
    const std::string place = utf8_lossy(path.string());
    std::string slug = slugify(stem_of(path_file_name(path)));
    // A name that leaves nothing for the slug would give the bare repo "local/", so a fixed word
    // stands in.
    if (slug.empty()) slug = "model";
    std::string repo = "local/" + slug;
    // Looks for a repo that is free or already names this same place. If "local/foo" belongs to
    // another folder, "local/foo-2" is tried, then "local/foo-3". Adding the same place again
    // stops at its existing entry and so keeps its repo.
    for (int n = 2;; ++n) {
        auto it = places.find(repo);
        if (it == places.end() || it->second == place) break;
        repo = fmt::format("local/{}-{}", slug, n);
    }
    places[repo] = place;
    // Must come before `custom` is touched: when this throws, the list has not changed.
    write_local_paths(paths, places);

    CustomMedia added;
    added.repo = repo;
    added.kind = kind;
    // A label of nothing but whitespace counts as not given, and the inspection's label is used.
    const std::string_view given = trim_whitespace(label);
    if (!given.empty())
        added.label = std::string(given);
    else if (found["label"].is_string())
        added.label = found["label"].get<std::string>();
    else
        added.label = "Your model";
    added.license = "Your own copy";
    added.size_gb = found.value("size_gb", 0.0f);
    added.part_gb = found.value("part_gb", 0.0f);
    // An earlier entry of this repo is removed first, so adding a model again replaces it and
    // moves it to the end instead of listing it twice.
    std::erase_if(custom, [&](const CustomMedia& m) { return m.repo == repo; });
    custom.push_back(std::move(added));
    return repo;
}

}  // namespace corvane
