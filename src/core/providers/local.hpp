// The built-in provider "local": the models that run on this computer, reached through the model
// runner's OpenAI-compatible address. It resolves model references (an installed file or
// "variant:<name>"), lists the installed files and saved variants, answers on tools and pictures
// from the models' own files, makes sure the runner serves the model before each chat, shapes the
// conversation for the model's chat format, and turns the runner's template and context errors into
// messages for the person, with one retry without tools.
#pragma once
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/common/http_client.hpp"
#include "core/config/paths.hpp"
#include "core/providers/caches.hpp"
#include "core/local/state.hpp"
#include "core/providers/provider.hpp"

namespace corvane {

// A model reference resolved for a chat.
struct ResolvedLocalModel {
    std::string file;
    std::optional<fs::path> template_override;
    std::optional<std::string> system;  // the variant's own system text, trimmed
    std::optional<float> temperature;
    uint32_t context = 0;
    bool drop_builtin_prompt = false;
};

// Resolves "<file>" or "variant:<name>". The file must be a plain installed model file name; other
// names fail with "The model file <file> is not on this computer any more." and nothing is read;
// an unknown variant fails with "version <name> not found". `with_context` false leaves the context
// size 0 (no hardware probe). Blocking.
ResolvedLocalModel resolve_local_model(const LocalModelState& state, std::string_view reference,
                                       bool with_context = true);

// Whether the model's chat template (the override when given and readable, else the header's)
// is empty or mentions "tool". Blocking.
bool template_mentions_tools(const AppPaths& paths, std::string_view file, const std::optional<fs::path>& template_override);

// Whether a runner error is about the chat template.
bool template_error_kind(std::string_view text);

// The installed files, then the saved variants, as model entries, each file with its answer on
// tools. Each sidecar is read through
// `sidecars` when given, so that a listing repeated for every model menu parses only the sidecars
// that changed. Blocking; never fails.
std::vector<ProviderModel> local_models(const AppPaths& paths, ModelMetaCache* sidecars = nullptr);

// No for every variant; else whether the file's picture part is installed. Blocking.
bool local_model_sees_images(const AppPaths& paths, std::string_view reference);
// Whether the model's template takes tools (an unresolvable reference: no). Blocking.
bool local_model_uses_tools(const LocalModelState& state, std::string_view reference);

// The provider "local" (locality local). Cannot fail.
ProviderPtr local_provider(std::shared_ptr<LocalModelState> state, std::shared_ptr<HttpClient> client,
                           std::shared_ptr<ProviderCaches> caches);

}  // namespace corvane
