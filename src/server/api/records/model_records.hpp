// The request bodies of the model-service settings: a provider to save or to test before it is saved,
// the default model lists and the single default model of config.toml, and the Ollama model routes. Each reads with
// read_json_body<R>() (record/json_body.hpp).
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

// POST /api/models/show, /pull, /delete
struct ModelRefBody {
    std::optional<std::string> provider;  // none or null: "ollama"
    std::string model;                    // required
    bool operator==(const ModelRefBody&) const = default;
};

// A model parameter: its name and its value, as the array ["name", "value"].
using ModelParam = std::pair<std::string, std::string>;

// POST /api/models/import: an Ollama model made from a GGUF file of this computer.
struct ImportBody {
    std::string name;  // required
    std::string path;  // required
    std::optional<std::string> template_text;  // "template"
    std::optional<std::string> system;
    std::vector<ModelParam> params;
    bool operator==(const ImportBody&) const = default;
};

// POST /api/models/derive: an Ollama model made from another with changed instructions.
struct DeriveBody {
    std::string base_model;  // required
    std::string new_name;    // required
    std::optional<std::string> template_text;  // "template"
    std::optional<std::string> system;
    std::vector<ModelParam> params;
    bool operator==(const DeriveBody&) const = default;
};

// POST /api/models/find-gguf
struct FindBody {
    std::string dir;  // required
    bool operator==(const FindBody&) const = default;
};

}  // namespace corvane
