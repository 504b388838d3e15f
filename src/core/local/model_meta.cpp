#include "core/local/model_meta.hpp"

#include <sys/stat.h>

#include <spdlog/spdlog.h>

#include "core/common/files.hpp"
#include "core/local/catalog.hpp"
#include "core/local/models_dir.hpp"
#include "core/record/record_codec.hpp"

namespace corvane::rec {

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
    return rec::read_record<R>(rec::parse_json(text), rec::Format::Json);
}

void write_sidecar(const fs::path& path, const ModelMeta& meta) {
    write_file_atomic(path, model_meta_to_json(meta).dump(2));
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

fs::path model_meta_path(const AppPaths& paths, std::string_view file) {
    return paths.data_dir / "models" / (std::string(file) + ".meta.json");
}

ModelMeta read_model_meta(const AppPaths& paths, std::string_view file) {
    const fs::path path = model_meta_path(paths, file);
    ModelMeta meta;
    try {
        if (auto text = read_file_if_exists(path)) meta = model_meta_from_json_text(*text);
    } catch (const std::exception&) {
        meta = ModelMeta{};  // damaged: start from the empty record
    }
    if (!meta.header || meta.header->v < kGgufMetaVersion) {
        try {
            meta.header = read_gguf_meta(models_dir(paths) / std::string(file));
            try {
                write_sidecar(path, meta);
            } catch (const std::exception& e) {
                spdlog::debug("could not write {}: {}", path.string(), e.what());
            }
        } catch (const std::exception&) {
            // Not a readable model (yet): keep what the sidecar had, write nothing.
        }
    }
    if (meta.origin.source.empty()) {
        if (auto row = catalog_row_by_file(file)) {
            meta.origin.source = "catalog";
            meta.origin.hf_repo = row->repo;
        }
    }
    return meta;
}

ModelMeta ModelMetaCache::read(const AppPaths& paths, std::string_view file) {
    const fs::path path = model_meta_path(paths, file);
    // One stat for the change time and the size.
    const auto stamp_of = [&](Stamp& stamp) {
        struct stat st {};
        if (::stat(path.c_str(), &st) != 0) return false;
        stamp = Stamp{st.st_mtim.tv_sec, st.st_mtim.tv_nsec, static_cast<int64_t>(st.st_size)};
        return true;
    };
    Stamp stamp;
    if (stamp_of(stamp)) {
        std::lock_guard lock(mutex_);
        auto it = entries_.find(file);
        if (it != entries_.end() && it->second.stamp == stamp) return it->second.meta;
    }
    ModelMeta meta = read_model_meta(paths, file);
    // Kept only with a sidecar on disk that holds the header: anything else is read again next time.
    if (meta.header && stamp_of(stamp)) {
        std::lock_guard lock(mutex_);
        entries_.insert_or_assign(std::string(file), Entry{stamp, meta});
    }
    return meta;
}

void model_meta_sidecar_write(const AppPaths& paths, std::string_view file, const Origin& origin,
                              const std::optional<std::string>& display_name) {
    ModelMeta meta = read_model_meta(paths, file);
    // The catalogue's filling-in of a missing source belongs to reading only; the given origin wins.
    meta.origin = origin;
    if (display_name) meta.display_name = display_name;
    write_sidecar(model_meta_path(paths, file), meta);
}

}  // namespace corvane
