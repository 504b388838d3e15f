// The metadata sidecar beside every installed model, models/<file>.meta.json: the model's header
// record (so the multi-gigabyte file is parsed once), where the model came from and the name to
// show for it. read_model_meta never fails: an unreadable sidecar counts as absent and is replaced
// the next time the model file can be read.
//
// The files are small and written whole; reads and writes are blocking file work.
#pragma once
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "core/config/paths.hpp"
#include "core/local/gguf.hpp"

namespace corvane {

struct Origin {
    std::string source;  // "catalog", "hub", "import", "trained", or empty
    std::optional<std::string> hf_repo;
    std::optional<std::string> hub_file;  // <repo>/<file> of an install by address
    std::optional<std::string> trained_from;
    std::optional<std::string> dataset;
    std::optional<std::string> hf_dir;
    std::optional<std::string> created;  // RFC 3339, UTC
    uint32_t generation = 0;
    std::optional<std::string> mmproj_url;
    bool mmproj_none = false;  // the hub was asked and holds no picture part
    bool operator==(const Origin&) const = default;
};

struct ModelMeta {
    std::optional<GgufMeta> header;
    Origin origin;
    std::optional<std::string> display_name;
    bool operator==(const ModelMeta&) const = default;
};

// All ten members in declared order, absent texts as null.
nlohmann::ordered_json origin_to_json(const Origin& origin);
nlohmann::ordered_json model_meta_to_json(const ModelMeta& meta);
// Reading, with the record layer's texts ("missing field `x`", "duplicate field `x`"). Throw Error.
ModelMeta model_meta_from_json_text(std::string_view text);
Origin origin_from_json_text(std::string_view text);

// models/<file>.meta.json
fs::path model_meta_path(const AppPaths& paths, std::string_view file);

// The sidecar's record; the header is read from the model file (and the sidecar rewritten) when it
// is missing or made by older rules; a catalogue file with no recorded source reads as "catalog"
// with the row's repository (not written). Never fails.
ModelMeta read_model_meta(const AppPaths& paths, std::string_view file);

// The sidecars already read, so that a listing of many models parses each sidecar once: an entry
// stands while the sidecar keeps its size and change time. Thread-safe; `mutex_` guards `entries_`
// and is never held while a file is read.
class ModelMetaCache {
public:
    // read_model_meta, answered from the cache while the sidecar is unchanged.
    ModelMeta read(const AppPaths& paths, std::string_view file);

private:
    struct Stamp {
        int64_t seconds = 0;  // the change time
        int64_t nanoseconds = 0;
        int64_t size = 0;
        bool operator==(const Stamp&) const = default;
    };
    struct Entry {
        Stamp stamp;
        ModelMeta meta;
    };
    std::mutex mutex_;
    std::map<std::string, Entry, std::less<>> entries_;
};

// Records the origin, and the display name when one is given, keeping the rest. Throws Error with
// the system's text when the sidecar cannot be written.
void model_meta_sidecar_write(const AppPaths& paths, std::string_view file, const Origin& origin,
                              const std::optional<std::string>& display_name);

}  // namespace corvane
