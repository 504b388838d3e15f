/*
 * Gathers the state of local models into one JSON answer: catalogue cards, installed models,
 * variants, runtime parts, running downloads, hardware and free disk space. local_models_overview
 * probes the hardware and lists the installed models once, then hands the same results to the
 * builders of cards and entries, so all of them judge by the same figures. Download progress comes
 * from the caller's lookup, asked by the partial file's name, with the file on disk as fallback.
 * ordered_json keeps keys in the order they are written here.
 */
#include "core/local/overview.hpp"

#include <algorithm>
#include <set>

#include <nlohmann/json.hpp>

#include "core/common/files.hpp"
#include "core/common/text.hpp"
#include "core/local/fit.hpp"
#include "core/local/model_meta.hpp"
#include "core/local/model_ops.hpp"
#include "core/local/state.hpp"
#include "core/local/template_override.hpp"
#include "core/local/variants.hpp"
#include "core/record/record_io.hpp"
#include "core/runtime/runtime_paths.hpp"

namespace corvane {

using ojson = nlohmann::ordered_json;

namespace {

// Whether the override and the picture part of a model exist.
struct ModelFiles {
    // Reported as "override_written".
    bool override_written = false;
    // Reported as "sees_images": the picture part is on disk, not merely available for download.
    bool picture_part = false;
};

ojson entry_from_meta(const std::string& file, uint64_t size_bytes, const Hardware& hardware, const ModelMeta& meta,
                      ModelFiles files);

// The names in a folder; empty when it cannot be listed.
std::set<std::string, std::less<>> names_in(const fs::path& dir) {
    std::set<std::string, std::less<>> names;
    std::error_code ec;
    // An error partway ends the loop and keeps the names read so far.
    for (fs::directory_iterator it(dir, ec); !ec && it != fs::directory_iterator(); it.increment(ec))
        names.insert(it->path().filename().string());
    return names;
}

std::optional<DownloadState> look_up(const DownloadLookup& lookup, const std::string& key) {
    // An unset lookup answers like one that does not know the key, so callers need no test of
    // their own.
    return lookup ? lookup(key) : std::nullopt;
}

// The whole registry entry in its declared order, "error" null when there is none.
ojson download_entry_json(const DownloadState& entry) {
    ojson out = record_to_json(entry);
    // A new key goes to the end of an ordered object, so an added null "error" comes last.
    if (!out.contains("error")) out["error"] = nullptr;
    return out;
}

// A runtime component in its declared order.
ojson component_json(const RuntimeComponent& c) {
    return ojson{{"id", c.id},           {"label", c.label}, {"installed", c.installed},
                 {"version", c.version}, {"path", c.path},   {"downloading", c.downloading}};
}

// The download repository of a catalogue address: what follows the hub's address up to "/resolve/".
std::string catalog_repo(std::string_view url) {
    // The closing slash keeps a longer host name that merely begins with the hub's address from
    // matching.
    const std::string hub = model_hub_address() + "/";
    if (!url.starts_with(hub)) return "";
    std::string_view rest = url.substr(hub.size());
    // "org/name/resolve/main/m.gguf" gives "org/name". Without "/resolve/", find answers npos and
    // the whole rest is returned.
    return std::string(rest.substr(0, rest.find("/resolve/")));
}

// The files of the models folder whose download runs now, in listing order.
std::vector<std::string> running_model_downloads(const fs::path& dir, const DownloadLookup& lookup) {
    std::vector<std::string> out;
    std::error_code ec;
    fs::directory_iterator it(dir, ec);
    if (ec) return out;
    // Subfolders are not entered, so downloads of picture parts under image-parts are not listed.
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) break;
        const std::string name = utf8_lossy(it->path().filename().string());
        if (!name.ends_with(".part")) continue;
        // A partial file alone does not count: the registry must hold an entry under its full
        // name, and that entry must be running. "m.gguf.part" is then reported as "m.gguf".
        auto entry = look_up(lookup, name);
        if (entry && entry->state == "running") out.push_back(name.substr(0, name.size() - 5));
    }
    return out;
}

ojson runner_json(const LocalModelState& state, const OverviewSources& sources) {
    const auto llama = look_up(sources.downloads, "llama.part");
    // Read once into a local, so the test for a current model and the file name taken from it
    // belong to the same answer.
    const auto current = state.current_model();
    const std::string failure = state.runtime_failure();
    // "download" carries whatever entry the registry holds, while "downloading" is true only for a
    // running one; a failed entry kept for a retry therefore shows with "downloading" false.
    return ojson{
        {"active", current ? ojson(current->file) : ojson(nullptr)},
        {"download", llama ? download_entry_json(*llama) : ojson(nullptr)},
        {"downloading", llama && llama->state == "running"},
        {"failed", failure.empty() ? ojson(nullptr) : ojson(failure)},
        {"installed", llama_server_installed(state.data_dir)},
        {"path", utf8_lossy(llama_server_path(state.data_dir).string())},
        {"port", state.runner_port},
        {"running", sources.runner_running},
        {"version", llama_runtime_version(state.data_dir)},
    };
}

}  // namespace

// Gives one of three answers: the registry's entry if there is one, a "paused" object for a
// non-empty partial file without an entry, or null when there is nothing to resume. The paused
// object has no "error" key, and its "total" is 0 because the file alone does not tell the full
// size. A leftover partial of 500 bytes gives "completed" 500, "total" 0 and "state" "paused".
ojson hub_file_download_state(const DownloadLookup& lookup, const fs::path& partial) {
    std::error_code ec;
    const auto file_size = fs::file_size(partial, ec);
    // A missing partial file counts as 0 bytes, which is what leads to the null answer below when
    // no entry exists either.
    const uint64_t size = ec ? 0 : static_cast<uint64_t>(file_size);
    const std::string key = utf8_lossy(partial.filename().string());
    if (auto entry = look_up(lookup, key)) {
        // While the download runs its own count is used; once it has stopped, the bytes found on
        // disk are what counts.
        return ojson{{"completed", entry->state == "running" ? entry->completed : size},
                     {"error", entry->error ? ojson(*entry->error) : ojson(nullptr)},
                     {"key", entry->key},
                     {"speed", entry->speed},
                     {"state", entry->state},
                     {"total", entry->total}};
    }
    if (size > 0) return ojson{{"completed", size}, {"key", key}, {"speed", 0}, {"state", "paused"}, {"total", 0}};
    return nullptr;
}

ojson catalog_card(const CatalogModel& row, const std::vector<InstalledModel>& installed, const Hardware& hardware,
                   const std::optional<std::string>& best_id, const AppPaths& paths, const DownloadLookup& lookup) {
    // Compared with the listing rather than the folder, so a model with a partial download beside
    // it, or a split model lacking a piece, is not installed. A split model is listed under its
    // first piece, so a catalogue row matches it only by that name.
    const bool is_installed =
        std::any_of(installed.begin(), installed.end(), [&](const InstalledModel& m) { return m.file == row.file; });
    const fs::path dir = models_dir(paths);
    // Model and picture part have separate partial files and so separate progress. A positive
    // active_b takes the place in fit_label that the mixture flag has for installed models.
    return ojson{
        {"active_b", static_cast<double>(row.active_b)},
        {"best", best_id && *best_id == row.id},
        {"blurb", row.blurb},
        {"download", hub_file_download_state(lookup, dir / (row.file + ".part"))},
        {"file", row.file},
        {"fit", fit_label(row.size_bytes, row.active_b > 0, hardware)},
        {"hf_repo", row.repo},
        {"id", row.id},
        {"installed", is_installed},
        {"license", row.license},
        {"name", row.name},
        {"params_b", static_cast<double>(row.params_b)},
        {"picture_download", hub_file_download_state(lookup, image_part_partial_path(paths, row.file))},
        {"repo", catalog_repo(row.url)},
        {"sees_pictures", !row.picture_url.empty()},
        {"size_bytes", row.size_bytes},
    };
}

namespace {

ojson entry_from_meta(const std::string& file, uint64_t size_bytes, const Hardware& hardware, const ModelMeta& meta,
                      ModelFiles files) {
    // A model whose header is not known still gets an entry, filled with the default values of
    // GgufMeta.
    const GgufMeta header = meta.header.value_or(GgufMeta{});
    const bool mixture = header.expert_count != 0;
    // True when an address for the picture part is known, or when the origin records a hub file
    // and mmproj_none is not set. It speaks of what the model could do; "sees_images" tells
    // whether the part is there now.
    const bool can_see = picture_part_url(file, meta).has_value() || (meta.origin.hub_file && !meta.origin.mmproj_none);
    return ojson{
        {"arch", header.architecture},
        {"builtin_prompt", header.builtin_prompt},
        {"can_see_images", can_see},
        {"file", file},
        {"fit", fit_label(size_bytes, mixture, hardware)},
        {"has_system_role", header.has_system_role},
        {"has_template", !header.chat_template.empty()},
        {"layers", header.block_count},
        {"license", header.license},
        {"mixture", mixture},
        {"name", catalog_name_for_file(file, meta)},
        {"origin", origin_to_json(meta.origin)},
        {"override_written", files.override_written},
        {"quant", header.file_type},
        {"sees_images", files.picture_part},
        {"size_bytes", size_bytes},
    };
}

}  // namespace

ojson local_models_overview(const LocalModelState& state, const OverviewSources& sources) {
    const AppPaths& paths = state.paths;
    const Hardware hardware = state.hardware.probe();
    const std::vector<InstalledModel> installed = list_installed_models(paths);
    const fs::path dir = models_dir(paths);
    const uint64_t free_bytes = free_disk_bytes(dir);
    const std::vector<CatalogModel> rows = visible_catalog();
    // Chosen from the very rows shown below, and cards are matched to it by id; without a best
    // model no card is marked.
    const std::optional<std::string> best = best_catalog_id(rows, hardware);

    ojson catalog = ojson::array();
    for (const auto& row : rows) catalog.push_back(catalog_card(row, installed, hardware, best, paths, sources.downloads));
    ojson components = ojson::array();
    for (const auto& c : runtime_components(state.data_dir)) components.push_back(component_json(c));
    ojson entries = ojson::array();
    // The two folders are listed once rather than asked once per model; a name found is still checked.
    const auto templates = names_in(template_path(paths, "x").parent_path());
    const auto picture_parts = names_in(image_part_path(paths, "x").parent_path());
    // A model with a partial download beside it is absent here, because the listing leaves it out.
    for (const auto& m : installed) {
        const fs::path tmpl = template_path(paths, m.file);
        const fs::path picture = image_part_path(paths, m.file);
        // The set is asked first, so a model without an override or a picture part costs no file
        // system call of its own.
        const ModelFiles files{templates.contains(tmpl.filename().string()) && exists_following_links(tmpl),
                               picture_parts.contains(picture.filename().string()) && exists_following_links(picture)};
        entries.push_back(entry_from_meta(m.file, m.size_bytes, hardware, state.meta_cache.read_known(paths, m.file), files));
    }
    ojson variants = ojson::array();
    for (const auto& v : list_variants(paths)) variants.push_back(variant_to_json(v));

    return ojson{
        {"catalog", std::move(catalog)},
        {"components", std::move(components)},
        {"downloading", running_model_downloads(dir, sources.downloads)},
        {"engine_parts", engine_parts(state.data_dir)},
        {"free_disk_bytes", free_bytes},
        {"hardware", hardware_to_json(hardware)},
        {"installed", std::move(entries)},
        {"runtime", runner_json(state, sources)},
        {"supported", true},
        {"variants", std::move(variants)},
    };
}

}  // namespace corvane
