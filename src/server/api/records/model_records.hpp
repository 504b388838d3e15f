// The request bodies of the model-service settings: a provider to save or to test before it is saved,
// the default model lists and the single default model of config.toml. Each reads with
// read_json_body<R>() (record/json_body.hpp).
#pragma once
#include <optional>
#include <string>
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

}  // namespace corvane
