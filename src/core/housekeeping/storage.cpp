#include "core/housekeeping/storage.hpp"

#include <sys/stat.h>

#include <system_error>

#include <nlohmann/json.hpp>

#include "core/common/error.hpp"
#include "core/common/files.hpp"
#include "core/common/text.hpp"
#include "core/config/paths.hpp"
#include "core/config/records.hpp"
#include "core/local/hardware.hpp"
#include "core/local/model_ops.hpp"
#include "core/local/models_dir.hpp"
#include "core/runtime/model_files.hpp"

namespace corvane {

using nlohmann::json;

namespace {

constexpr uint64_t kStaleDays = 7;
// Threads that list a large folder at once: the file system answers several listings in parallel.
constexpr unsigned kMeasureWorkers = 4;

// The names of a folder's entries in the order the file system gives them; none when it cannot be
// listed. Entries that cannot be read are passed over.
std::vector<std::string> entry_names(const fs::path& dir) {
    std::vector<std::string> names;
    std::error_code ec;
    fs::directory_iterator it(dir, ec);
    for (; !ec && it != fs::directory_iterator(); it.increment(ec)) names.push_back(it->path().filename().string());
    return names;
}

bool is_folder(const fs::path& path) {
    std::error_code ec;
    return fs::is_directory(fs::status(path, ec)) && !ec;
}

json line(std::string name, std::string detail, uint64_t bytes) {
    return json{{"name", utf8_lossy(name)}, {"detail", utf8_lossy(detail)}, {"bytes", bytes}};
}

json group(const char* id, const char* title, const char* page, json lines) {
    json g{{"id", id}, {"title", title}, {"lines", std::move(lines)}};
    if (page) g["page"] = page;
    return g;
}

json text_group(const AppPaths& paths, std::chrono::system_clock::time_point now) {
    json lines = json::array();
    for (const InstalledModel& model : list_installed_models(paths)) {
        json l = line(catalog_name_for_file(paths, model.file), model.file, model.size_bytes);
        l["remove"] = json{{"kind", "text-model"}, {"file", utf8_lossy(model.file)}};
        lines.push_back(std::move(l));
    }
    const fs::path models = paths.data_dir / "models";
    for (const std::string& name : entry_names(models)) {
        if (!name.ends_with(".part")) continue;
        const std::string file = name.substr(0, name.size() - 5);
        const fs::path entry = models / name;
        json l = line(catalog_name_for_file(paths, file), "part of a stopped download", path_bytes(entry));
        l["partial"] = true;
        l["age_days"] = file_age_days(entry, now);
        l["remove"] = json{{"kind", "text-part"}, {"file", utf8_lossy(file)}};
        lines.push_back(std::move(l));
    }
    return group("text", "Text models", "models", std::move(lines));
}

json media_group(const AppPaths& paths, const std::vector<StorageMediaModel>& models,
                 std::chrono::system_clock::time_point now, BlobsMeasures& measures) {
    json lines = json::array();
    for (const StorageMediaModel& model : models) {
        const uint64_t bytes = media_model_bytes(paths, model.repo, measures);
        if (bytes == 0) continue;
        if (model.repo.starts_with("local/")) {
            json l = line(model.label, "your own file or folder; the app never deletes it", bytes);
            l["own"] = true;
            lines.push_back(std::move(l));
            continue;
        }
        const bool partial = media_hub_partial(paths, model.repo);
        json l = line(model.label, partial ? "part of a stopped download" : model.repo, bytes);
        l["partial"] = partial;
        l["age_days"] = partial ? file_age_days(media_hub_model_dir(paths, model.repo), now) : 0;
        l["remove"] = json{{"kind", "media-model"}, {"repo", utf8_lossy(model.repo)}};
        lines.push_back(std::move(l));
    }
    const fs::path media = paths.data_dir / "models" / "media";
    if (is_folder(media / "whisper"))
        for (const std::string& name : entry_names(media / "whisper"))
            lines.push_back(line("Hearing: " + name, "speech to text", path_bytes(media / "whisper" / name)));
    if (is_folder(media / "kokoro")) lines.push_back(line("Speaking voice", "text to speech", path_bytes(media / "kokoro")));
    const fs::path voices = paths.data_dir / "models" / "voices";
    if (is_folder(voices))
        if (const uint64_t bytes = path_bytes(voices); bytes > 0) lines.push_back(line("Voices", "voice files", bytes));
    return group("media", "Picture, video, music and voice models", "media", std::move(lines));
}

json runtime_group(const AppPaths& paths, std::chrono::system_clock::time_point now) {
    static constexpr std::pair<const char*, const char*> kRuntimes[] = {
        {"llama", "Text model runtime"},
        {"engine", "Training, media and voice engine"},
        {"python", "Python"},
        {"uv", "Python runner"},
        {"node", "Node.js (for tool servers)"},
    };
    json lines = json::array();
    const fs::path runtime = paths.data_dir / "runtime";
    for (const auto& [folder, label] : kRuntimes)
        if (exists_following_links(runtime / folder)) lines.push_back(line(label, folder, path_bytes(runtime / folder)));
    for (const std::string& name : entry_names(runtime)) {
        if (!name.ends_with(".part") && !name.ends_with(".unpack")) continue;
        json l = line(name, "left by a stopped install", path_bytes(runtime / name));
        l["partial"] = true;
        l["age_days"] = file_age_days(runtime / name, now);
        l["remove"] = json{{"kind", "runtime-leftover"}, {"name", utf8_lossy(name)}};
        lines.push_back(std::move(l));
    }
    return group("runtime", "Engines and runners", "engines", std::move(lines));
}

json caches_group(const AppPaths& paths) {
    struct Row {
        const char* folder;
        const char* name;
        const char* detail;
        bool clearable;
    };
    static constexpr Row kRows[] = {
        {"tmp", "Scratch files", "pictures and files in the making; safe to clear", true},
        {"hf-cache", "Library cache", "downloaded by the engines; fetched again when needed", true},
        {"ui-pack", "Interface updates", "the newest interface, kept between versions", false},
        {"logs", "Logs", "the app's own record of what happened", false},
    };
    json lines = json::array();
    for (const Row& row : kRows) {
        const fs::path path = paths.data_dir / row.folder;
        if (!exists_following_links(path)) continue;
        const uint64_t bytes = path_bytes(path);
        if (bytes == 0) continue;
        json l = line(row.name, row.detail, bytes);
        l["remove"] = row.clearable ? json{{"kind", "clear"}, {"dir", row.folder}} : json(nullptr);
        lines.push_back(std::move(l));
    }
    return group("caches", "Caches and scratch", nullptr, std::move(lines));
}

json account_group(const AppPaths& paths) {
    const fs::path& account = paths.account_dir;
    json lines = json::array();
    auto add = [&](const char* entry, const char* name, const char* detail, uint64_t extra = 0) {
        const fs::path path = account / entry;
        if (exists_following_links(path)) lines.push_back(line(name, detail, path_bytes(path) + extra));
    };
    add("sessions", "Chat files", "files attached to chats and made by agents");
    add("training", "Training", "training work folders and results");
    add("mossgate.db", "Chats and memory", "the database");
    add("agents", "Agents", "instructions, memory and skills", path_bytes(account / "skills"));
    return group("account", "Your agents and chats", nullptr, std::move(lines));
}

}  // namespace

uint64_t path_bytes(const fs::path& path) {
    struct stat st;
    if (::stat(path.c_str(), &st) != 0) return 0;
    if (S_ISREG(st.st_mode)) return static_cast<uint64_t>(st.st_size);
    if (S_ISDIR(st.st_mode)) return folder_size(path, kMeasureWorkers);
    return 0;
}

uint64_t file_age_days(const fs::path& path, std::chrono::system_clock::time_point now) {
    struct stat st;
    if (::stat(path.c_str(), &st) != 0) return 0;
    const auto changed = std::chrono::system_clock::time_point(std::chrono::seconds(st.st_mtim.tv_sec));
    if (changed >= now) return 0;
    return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(now - changed).count()) / 86'400;
}

std::vector<StorageMediaModel> storage_media_models(const MediaConfig& media) {
    std::vector<StorageMediaModel> out;
    for (const CustomMedia& custom : media.custom) out.push_back(StorageMediaModel{custom.label, custom.repo});
    return out;
}

json storage_overview(const AppPaths& paths, const std::vector<StorageMediaModel>& media_models,
                      std::chrono::system_clock::time_point now, BlobsMeasures& measures) {
    const std::string shared_dir = paths.data_dir.string();
    if (!utf8_valid(shared_dir)) throw Error("the data folder's path is not UTF-8");
    json groups = json::array({text_group(paths, now), media_group(paths, media_models, now, measures),
                               runtime_group(paths, now),
                               caches_group(paths), account_group(paths)});
    uint64_t total = 0;
    json stale = json::array();
    for (const json& g : groups)
        for (const json& l : g["lines"]) {
            if (!l.contains("own")) total += l["bytes"].get<uint64_t>();
            if (l.value("partial", false) && l["age_days"].get<uint64_t>() >= kStaleDays) stale.push_back(l);
        }
    return json{{"groups", std::move(groups)},
                {"total_bytes", total},
                {"free_bytes", free_disk_bytes(paths.data_dir)},
                {"keep_free", kKeepFreeBytes},
                {"shared_dir", shared_dir},
                {"stale_partials", std::move(stale)}};
}

uint64_t clear_storage_dir(const AppPaths& paths, std::string_view dir) {
    if (dir != "tmp" && dir != "hf-cache") throw Error("Only the scratch files and the library cache can be cleared here.");
    const fs::path folder = paths.data_dir / std::string(dir);
    const uint64_t freed = path_bytes(folder);
    if (!is_folder(folder)) return freed;
    std::error_code ec;
    fs::directory_iterator it(folder, ec);
    if (ec) throw Error(ec.message());
    std::vector<fs::path> entries;
    for (; !ec && it != fs::directory_iterator(); it.increment(ec)) entries.push_back(it->path());
    for (const fs::path& entry : entries) {
        // remove_all takes a link away itself and never walks through one.
        fs::remove_all(entry, ec);
        if (ec) throw Error(ec.message());
    }
    return freed;
}

uint64_t clear_runtime_leftover(const AppPaths& paths, std::string_view name) {
    const bool leftover = name.ends_with(".part") || name.ends_with(".unpack");
    // A NUL would end the name early on its way to the system ("..\0.part" would name the folder above).
    if (!leftover || name.find_first_of(std::string_view("/\\\0", 3)) != std::string_view::npos)
        throw Error("That is not a leftover of a stopped install.");
    const fs::path path = paths.data_dir / "runtime" / std::string(name);
    const uint64_t freed = path_bytes(path);
    std::error_code ec;
    const fs::file_status target = fs::status(path, ec);
    if (fs::is_directory(target) || fs::is_regular_file(target)) {
        fs::remove_all(path, ec);
        if (ec) throw Error(ec.message());
    }
    return freed;
}

}  // namespace corvane
