/*
 * Turns model sidecars into records and back, and reads the model's own header again when the
 * stored one is missing or outdated. Callers either wait for that reading (read_model_meta,
 * ModelMetaCache::read) or, through read_known with a background runner set, get what the sidecar
 * holds at once while the file is queued. Queued files are read in batches by refresh_model_metas,
 * and a raised change stamp then tells listings to load again. Sidecar writes made while reading
 * fail quietly; only model_meta_sidecar_write lets the failure reach its caller.
 */
#include "core/local/model_meta.hpp"

#include <sys/stat.h>

#include <spdlog/spdlog.h>

#include "core/common/change_stamp.hpp"
#include "core/common/files.hpp"
#include "core/local/catalog.hpp"
#include "core/local/models_dir.hpp"
#include "core/record/record_codec.hpp"

namespace corvane::rec {

// The quoted names are the JSON keys on disk, so renaming one cuts existing sidecars off from the
// values stored under the old key.
CVN_RECORD(GgufMeta, required("architecture", &GgufMeta::architecture), required("name", &GgufMeta::name),
           required("license", &GgufMeta::license), required("size_label", &GgufMeta::size_label),
           required("block_count", &GgufMeta::block_count), required("context_length", &GgufMeta::context_length),
           required("chat_template", &GgufMeta::chat_template), required("builtin_prompt", &GgufMeta::builtin_prompt),
           required("has_system_role", &GgufMeta::has_system_role), required("file_type", &GgufMeta::file_type),
           field("expert_count", &GgufMeta::expert_count), field("head_count_kv", &GgufMeta::head_count_kv),
           field("head_dim", &GgufMeta::head_dim), field("v", &GgufMeta::v))
CVN_RECORD(Origin, field("source", &Origin::source), field("hf_repo", &Origin::hf_repo),
           field("hub_file", &Origin::hub_file), field("trained_from", &Origin::trained_from),
           field("dataset", &Origin::dataset), field("hf_dir", &Origin::hf_dir), field("created", &Origin::created),
           field("generation", &Origin::generation), field("mmproj_url", &Origin::mmproj_url),
           field("mmproj_none", &Origin::mmproj_none))
CVN_RECORD(ModelMeta, field("header", &ModelMeta::header), field("origin", &ModelMeta::origin),
           field("display_name", &ModelMeta::display_name))

}  // namespace corvane::rec

namespace corvane {

namespace {

template <class R>
R read_json_record(std::string_view text) {
    // Both the JSON parser and the record reader may throw; read_sidecar relies on that to tell a
    // damaged file from a good one.
    return rec::read_record<R>(rec::parse_json(text), rec::Format::Json);
}

// Throws when the file cannot be written, and also when a text is not valid UTF-8, which dump
// refuses.
void write_sidecar(const fs::path& path, const ModelMeta& meta) {
    write_file_atomic(path, model_meta_to_json(meta).dump(2));
}

// A sidecar that cannot be written is read from the model again next time.
bool write_sidecar_quietly(const fs::path& path, const ModelMeta& meta) {
    try {
        write_sidecar(path, meta);
        return true;
    } catch (const std::exception& e) {
        spdlog::debug("could not write {}: {}", path.string(), e.what());
        return false;
    }
}

// The sidecar's record; the empty record when there is none or it is damaged.
ModelMeta read_sidecar(const fs::path& path) {
    // One bad member discards the whole record, origin and display name included, not just the
    // part that failed to parse.
    try {
        if (auto text = read_file_if_exists(path)) return model_meta_from_json_text(*text);
    } catch (const std::exception&) {
        // damaged: start from the empty record
    }
    return ModelMeta{};
}

// Raising kGgufMetaVersion is what makes stored headers be read again: if it went from 4 to 5, a
// header with v 4 would be outdated, while one with v 6 would still be accepted.
bool header_current(const ModelMeta& meta) {
    return meta.header && meta.header->v >= kGgufMetaVersion;
}

// A catalogue file with no recorded source reads as "catalog" with the row's repository.
void fill_catalog_origin(ModelMeta& meta, std::string_view file) {
    // Only an empty source is filled in, so a model recorded as "import" keeps that even when its
    // file name matches a catalogue row.
    if (!meta.origin.source.empty()) return;
    if (auto row = catalog_row_by_file(file)) {
        meta.origin.source = "catalog";
        meta.origin.hf_repo = row->repo;
    }
}

}  // namespace

nlohmann::ordered_json origin_to_json(const Origin& origin) {
    return record_to_json(origin);
}

nlohmann::ordered_json model_meta_to_json(const ModelMeta& meta) {
    return record_to_json(meta);
}

ModelMeta model_meta_from_json_text(std::string_view text) {
    return read_json_record<ModelMeta>(text);
}

Origin origin_from_json_text(std::string_view text) {
    return read_json_record<Origin>(text);
}

// The suffix goes after the full file name, extension included: "tiny.gguf" gives
// models/tiny.gguf.meta.json.
fs::path model_meta_path(const AppPaths& paths, std::string_view file) {
    return paths.data_dir / "models" / (std::string(file) + ".meta.json");
}

ModelMeta read_model_meta(const AppPaths& paths, std::string_view file) {
    const fs::path path = model_meta_path(paths, file);
    ModelMeta meta = read_sidecar(path);
    if (!header_current(meta)) {
        // Only the header is replaced, so the origin and display name survive the rewrite. If
        // reading the model throws, the assignment never happens and an older header stays in the
        // answer. The catalogue source is filled in after the write, which keeps it out of the
        // sidecar here.
        try {
            meta.header = read_gguf_meta(models_dir(paths) / std::string(file));
            write_sidecar_quietly(path, meta);
        } catch (const std::exception&) {
            // Not a readable model (yet): keep what the sidecar had, write nothing.
        }
    }
    fill_catalog_origin(meta, file);
    return meta;
}

size_t refresh_model_metas(const AppPaths& paths, const std::vector<std::string>& files) {
    // These three lists run in step: index i means the same model in each, and in the headers read
    // below. With files a, b, c and only b current, a sits at 0 and c at 1. Anything added to or
    // skipped from one list must be treated alike in the others.
    std::vector<ModelMeta> stale;
    std::vector<fs::path> sidecars;
    std::vector<fs::path> models;
    for (const auto& file : files) {
        const fs::path path = model_meta_path(paths, file);
        ModelMeta meta = read_sidecar(path);
        if (header_current(meta)) continue;
        stale.push_back(std::move(meta));
        sidecars.push_back(path);
        models.push_back(models_dir(paths) / file);
    }
    std::vector<std::optional<GgufMeta>> headers = read_gguf_metas(models);
    size_t written = 0;
    for (size_t i = 0; i < stale.size(); ++i) {
        if (!headers[i]) continue;  // not a readable model (yet): nothing is written
        stale[i].header = std::move(headers[i]);
        if (write_sidecar_quietly(sidecars[i], stale[i])) ++written;
    }
    return written;
}

// Returns false and leaves the stamp untouched when the sidecar cannot be examined, for example
// because it does not exist. Size is compared as well, so a rewrite within the same clock tick
// still shows if the length changed.
bool ModelMetaCache::stamp_of(const fs::path& path, Stamp& stamp) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return false;
    stamp = Stamp{st.st_mtim.tv_sec, st.st_mtim.tv_nsec, static_cast<int64_t>(st.st_size)};
    return true;
}

std::optional<ModelMeta> ModelMetaCache::cached(const fs::path& path, std::string_view file, Stamp& stamp) {
    if (!stamp_of(path, stamp)) return std::nullopt;
    std::lock_guard lock(mutex_);
    auto it = entries_.find(file);
    if (it != entries_.end() && it->second.stamp == stamp) return it->second.meta;
    return std::nullopt;
}

void ModelMetaCache::keep(const fs::path& path, std::string_view file, const ModelMeta& meta) {
    // Kept only with a sidecar on disk that holds the header: anything else is read again next time.
    Stamp stamp;
    if (!header_current(meta) || !stamp_of(path, stamp)) return;
    std::lock_guard lock(mutex_);
    entries_.insert_or_assign(std::string(file), Entry{stamp, meta});
}

ModelMeta ModelMetaCache::read(const AppPaths& paths, std::string_view file) {
    const fs::path path = model_meta_path(paths, file);
    Stamp stamp;
    if (auto meta = cached(path, file, stamp)) return *meta;
    ModelMeta meta = read_model_meta(paths, file);
    // read_model_meta may just have rewritten the sidecar, so the stamp taken by cached is not
    // reused; keep takes a new one. Two threads that miss together both read the file, and the
    // later one's entry stays.
    keep(path, file, meta);
    return meta;
}

ModelMeta ModelMetaCache::read_known(const AppPaths& paths, std::string_view file) {
    if (!background_) return read(paths, file);
    const fs::path path = model_meta_path(paths, file);
    Stamp stamp;
    if (auto meta = cached(path, file, stamp)) return *meta;
    ModelMeta meta = read_sidecar(path);
    if (header_current(meta)) {
        keep(path, file, meta);
    } else {
        // This call's answer does not wait: it carries whatever the sidecar had, possibly no
        // header or an older one.
        wait_for_reading(paths, file);
    }
    fill_catalog_origin(meta, file);
    return meta;
}

void ModelMetaCache::set_background(std::function<void(std::function<void()>)> run) {
    background_ = std::move(run);
}

void ModelMetaCache::wait_for_reading(const AppPaths& paths, std::string_view file) {
    Waiting::Key key{paths.data_dir.string(), std::string(file)};
    {
        std::lock_guard lock(waiting_->mutex);
        if (!waiting_->known.insert(key).second) return;  // waiting already, or being read
        waiting_->todo.emplace_back(paths, std::string(file));
        if (waiting_->running) return;
        waiting_->running = true;
    }
    // Called with the mutex released, because read_waiting locks it and a runner that works inline
    // would otherwise deadlock. The shared pointer lets the reading outlive the cache object.
    background_([waiting = waiting_] { read_waiting(waiting); });
}

// The change stamp is raised only if a sidecar was written. An unreadable model is queued again by
// each later listing, so raising the stamp for it too would keep windows listing and queueing
// without end.
void ModelMetaCache::read_waiting(const std::shared_ptr<Waiting>& waiting) {
    for (;;) {
        std::vector<std::pair<AppPaths, std::string>> batch;
        {
            std::lock_guard lock(waiting->mutex);
            // Finding the list empty and clearing running happen under one lock; split apart, a
            // file added between them would wait with no reading to take it.
            if (waiting->todo.empty()) {
                waiting->running = false;
                return;
            }
            batch.swap(waiting->todo);
        }
        // One renderer process per data folder (there is one in practice).
        size_t written = 0;
        // Groups neighbours that share a data folder: for folders A, A, B the first pass takes
        // entries 0 and 1, the second entry 2. The order A, B, A would make three groups.
        for (size_t first = 0; first < batch.size();) {
            const AppPaths& paths = batch[first].first;
            std::vector<std::string> files;
            size_t end = first;
            while (end < batch.size() && batch[end].first.data_dir == paths.data_dir) files.push_back(batch[end++].second);
            try {
                written += refresh_model_metas(paths, files);
            } catch (const std::exception& e) {
                // The models stay without a sidecar and are read again at the next listing.
                spdlog::warn("reading model headers: {}", e.what());
            }
            first = end;
        }
        {
            // Names leave known only after the reading, so a file asked for meanwhile is not
            // queued twice. Failed ones leave too, which lets a later listing try them again.
            std::lock_guard lock(waiting->mutex);
            for (const auto& [paths, file] : batch) waiting->known.erase(Waiting::Key{paths.data_dir.string(), file});
        }
        // The lists already answered lack what was just read: every window loads them again.
        if (written > 0) changes::raise_change_stamp();
    }
}

void model_meta_sidecar_write(const AppPaths& paths, std::string_view file, const Origin& origin,
                              const std::optional<std::string>& display_name) {
    ModelMeta meta = read_model_meta(paths, file);
    // The catalogue's filling-in of a missing source belongs to reading only; the given origin wins.
    meta.origin = origin;
    // No name given keeps the stored one; an empty text counts as given and replaces it.
    if (display_name) meta.display_name = display_name;
    write_sidecar(model_meta_path(paths, file), meta);
}

}  // namespace corvane
