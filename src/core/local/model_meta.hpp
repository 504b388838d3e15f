// The metadata sidecar beside every installed model, models/<file>.meta.json: the model's header
// record (so the multi-gigabyte file is parsed once), where the model came from and the name to
// show for it. read_model_meta never fails: an unreadable sidecar counts as absent and is replaced
// the next time the model file can be read.
//
// The files are small and written whole; reads and writes are blocking file work.
#pragma once
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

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

// Brings the sidecars of these model files up to date: the headers of the ones whose sidecar is
// missing or made by older rules are read, their templates probed by one renderer process, and the
// sidecars written. A file that cannot be read as a model is left alone. Gives the count written.
size_t refresh_model_metas(const AppPaths& paths, const std::vector<std::string>& files);

// The sidecars already read, so that a listing of many models parses each sidecar once: an entry
// stands while the sidecar keeps its size and change time. Thread-safe; `mutex_` guards `entries_`
// and is never held while a file is read; the waiting list has its own mutex, never held together
// with `mutex_`.
class ModelMetaCache {
public:
    // read_model_meta, answered from the cache while the sidecar is unchanged.
    ModelMeta read(const AppPaths& paths, std::string_view file);

    // What is known without reading the model: the sidecar as it is (the catalogue's source filled
    // in). A model whose sidecar is missing or made by older rules waits for the background reading,
    // which reads the waiting models together (one renderer process for their templates), writes
    // their sidecars and then raises the change stamp. Without a background runner: read().
    ModelMeta read_known(const AppPaths& paths, std::string_view file);

    // Where the background reading runs (a blocking worker); set before the first read_known.
    void set_background(std::function<void(std::function<void()>)> run);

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
    // The models waiting for the background reading; shared with the reading under way.
    struct Waiting {
        using Key = std::pair<std::string, std::string>;  // the data folder, the file
        std::mutex mutex;  // guards the members below
        std::set<Key> known;  // waiting or being read
        std::vector<std::pair<AppPaths, std::string>> todo;
        bool running = false;  // a reading is under way and takes `todo` when it is done
    };

    static bool stamp_of(const fs::path& path, Stamp& stamp);
    std::optional<ModelMeta> cached(const fs::path& path, std::string_view file, Stamp& stamp);
    void keep(const fs::path& path, std::string_view file, const ModelMeta& meta);
    void wait_for_reading(const AppPaths& paths, std::string_view file);
    static void read_waiting(const std::shared_ptr<Waiting>& waiting);

    std::mutex mutex_;
    std::map<std::string, Entry, std::less<>> entries_;
    std::function<void(std::function<void()>)> background_;
    std::shared_ptr<Waiting> waiting_ = std::make_shared<Waiting>();
};

// Records the origin, and the display name when one is given, keeping the rest. Throws Error with
// the system's text when the sidecar cannot be written.
void model_meta_sidecar_write(const AppPaths& paths, std::string_view file, const Origin& origin,
                              const std::optional<std::string>& display_name);

}  // namespace corvane
