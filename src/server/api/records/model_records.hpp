// The request bodies of the model routes: a provider to save or to test before it is saved, the
// default model lists and the single default model of config.toml, the models of an Ollama server,
// runtime installs, local model downloads, imports and files, and pausing a download. Each reads
// with read_json_body<R>() (record/json_body.hpp), as a JSON object or as an array of its members
// in declared order.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/config/records.hpp"

namespace corvane {

// POST /api/providers: an empty or unknown `id` makes a new provider.
struct UpsertProvider {
    std::string id;
    ProviderConfig config;            // required
    std::optional<std::string> key;   // blank or none keeps the stored key
    bool operator==(const UpsertProvider&) const = default;
};

// POST /api/providers/test: settings as typed, not saved.
struct DraftTest {
    std::string id;
    ProviderConfig config;  // required
    std::optional<std::string> key;
    bool operator==(const DraftTest&) const = default;
};

// POST /api/defaults: the common list, and one computer's own list.
struct DefaultsSet {
    std::optional<std::vector<std::string>> all;
    std::optional<std::string> device;
    std::optional<std::vector<std::string>> choices;
    bool operator==(const DefaultsSet&) const = default;
};

// POST /api/config/default-model
struct DefaultModel {
    std::string model;  // required
    bool operator==(const DefaultModel&) const = default;
};

// POST /api/models/pull, /api/models/show, /api/models/delete
struct ModelRefBody {
    std::optional<std::string> provider;  // none: "ollama"; the array form still gives it (null)
    std::string model;                    // required
    bool operator==(const ModelRefBody&) const = default;
};

// A model parameter: its name and its value, as the array ["name", "value"].
using ModelParam = std::pair<std::string, std::string>;

// POST /api/models/import: an Ollama model from a .gguf file of this computer.
struct ImportBody {
    std::string name;                     // required
    std::string path;                     // required; a leading "~" is the home folder
    std::optional<std::string> template_;  // "template"; none or blank: no template of its own
    std::optional<std::string> system;    // none or blank: no system text
    std::vector<ModelParam> params;
    bool operator==(const ImportBody&) const = default;
};

// POST /api/models/derive: an Ollama model made from an existing one.
struct DeriveBody {
    std::string base_model;  // required
    std::string new_name;    // required
    std::optional<std::string> template_;  // "template"
    std::optional<std::string> system;
    std::vector<ModelParam> params;
    bool operator==(const DeriveBody&) const = default;
};

// POST /api/models/find-gguf
struct FindBody {
    std::string dir;  // required; a leading "~" is the home folder
    bool operator==(const FindBody&) const = default;
};

// POST /api/local/models/get: a row of the built-in catalogue.
struct LocalGet {
    std::string id;  // required
    bool operator==(const LocalGet&) const = default;
};

// One piece of a split model in POST /api/local/models/get-url.
struct GetPart {
    std::string url;   // required
    std::string file;  // required
    uint64_t size_bytes = 0;
    bool operator==(const GetPart&) const = default;
};

// POST /api/local/models/get-url: a file, or the pieces of a split model, from the model hub.
struct GetUrl {
    std::string url;   // required
    std::string file;  // required
    uint64_t size_bytes = 0;
    std::string repo;
    std::optional<std::string> mmproj_url;
    std::vector<GetPart> parts;  // used instead of url and file from two pieces on
    bool operator==(const GetUrl&) const = default;
};

// POST /api/local/models/import: a .gguf file of this computer copied into the models folder.
struct LocalImport {
    std::string path;  // required
    bool operator==(const LocalImport&) const = default;
};

// POST /api/downloads/pause
struct DlKey {
    std::string key;  // required
    bool operator==(const DlKey&) const = default;
};

// POST /api/local/models/meta, /delete, /discard, /see-images
struct LocalFile {
    std::string file;  // required
    bool operator==(const LocalFile&) const = default;
};

}  // namespace corvane
