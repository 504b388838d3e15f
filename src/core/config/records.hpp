// The records of config.toml, agent.toml and project.toml: plain values with the members in the
// order the files declare them. Reading and writing them is config/record_io.hpp.
#pragma once
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

namespace corvane {

enum class ProviderKind { anthropic, openai_compat, ollama };
enum class Locality { local, cloud };
enum class McpServerKind { stdio, http };

// One configured language-model service ([providers.<id>]).
struct ProviderConfig {
    ProviderKind kind = ProviderKind::openai_compat;
    std::string base_url;
    Locality locality = Locality::cloud;
    std::optional<std::string> secret;  // the bare name of a secrets.toml entry holding the key
    std::vector<std::string> models;
    std::optional<std::string> label;
    std::optional<std::string> service;
    std::optional<std::string> workspace_id;
    bool enabled = true;

    bool operator==(const ProviderConfig&) const = default;
};

}  // namespace corvane
