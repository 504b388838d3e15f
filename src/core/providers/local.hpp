// The built-in provider "local": the models that run on this computer, reached through the model
// runner's OpenAI-compatible address. The runner and the installed-model scan come with the local
// models; this is what the registry needs of them.
#pragma once
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "core/common/http_client.hpp"
#include "core/providers/caches.hpp"
#include "core/config/paths.hpp"
#include "core/providers/provider.hpp"

namespace corvane {

struct RunnerTable;  // the table of runner processes, shared by the engine

// The model runner listens here; its OpenAI-compatible routes are under /v1.
inline constexpr uint16_t kModelRunnerPort = 7791;

// The default address of the maker's web service; a setting, overridable per handle.
inline constexpr const char* kDefaultWebAddress = "https://corvane.app";

// What is known of one installed model.
struct LocalModelInfo {
    bool sees_images = false;  // a picture part is installed for it
    bool uses_tools = false;   // its chat template mentions tools
    std::optional<uint64_t> size_bytes;
};

// The local provider's view of this computer's models, built once per engine load and shared by
// the local provider of every registry built from then on.
struct LocalModelHandle {
    AppPaths paths;
    fs::path data_dir;
    std::shared_ptr<RunnerTable> runners;
    std::optional<std::pair<std::string, std::string>> current;  // the runner's model, when one is loaded
    std::string web_address = kDefaultWebAddress;
    std::string runner_base_url = "http://127.0.0.1:" + std::to_string(kModelRunnerPort) + "/v1";

    // Installed models by name (an installed file name or "variant:<name>").
    mutable std::mutex mu;
    std::map<std::string, LocalModelInfo> installed;

    std::optional<LocalModelInfo> find(const std::string& model) const;
};

std::shared_ptr<LocalModelHandle> new_local_model_handle(const AppPaths& paths, std::shared_ptr<RunnerTable> runners);

// The provider "local" (locality local). Cannot fail.
ProviderPtr local_provider(std::shared_ptr<LocalModelHandle> handle, std::shared_ptr<HttpClient> client,
                           std::shared_ptr<ProviderCaches> caches);

}  // namespace corvane
