// The model services set up in Settings: POST /api/providers (add or change one, its key into
// secrets.toml), DELETE /api/providers/:id, POST /api/providers/:id/test (the saved provider's key
// test) and POST /api/providers/test (settings as typed, nothing saved).
//
// A key never goes into config.toml: a provider's `secret` names the secrets.toml entry holding it.
// Every change is saved to a copy of the configuration, put in force once the file holds it, and
// ends with the engine settings reloaded.
#pragma once
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "server/api/http.hpp"

namespace corvane {

struct AppPaths;
struct NodeContext;
struct EngineState;
struct DraftTest;
struct UpsertProvider;
struct ProviderConfig;
struct ProviderModel;

// The id of a new provider: slugify of its `label` (the name the person gave it), else of its
// `service` (the preset it came from), else "service"; then that base with "-2", "-3", ... until it
// names no provider and is neither "starter" nor "local". Its key is kept as "<id>_api_key".
std::string new_provider_id(const std::map<std::string, ProviderConfig>& providers,
                            const std::optional<std::string>& label, const std::optional<std::string>& service);

// What the person sees of a key test: always status 200; `ok` tells whether it passed. A failure is
// told by the status the service answered with (0 when it gave none) and the failure's text.
http::Response friendly_provider_error(const std::vector<ProviderModel>& models);
http::Response friendly_provider_error(std::string_view error_text, int service_status);

http::Answer upsert_provider(std::shared_ptr<NodeContext> node, std::shared_ptr<EngineState> engine,
                             UpsertProvider body, http::Request& request);
http::Answer delete_provider(std::shared_ptr<NodeContext> node, std::shared_ptr<EngineState> engine,
                             http::Request& request);
http::Answer test_provider(std::shared_ptr<NodeContext> node, std::shared_ptr<EngineState> engine,
                           http::Request& request);
http::Answer test_draft_provider_route(std::shared_ptr<NodeContext> node, std::shared_ptr<EngineState> engine,
                                       DraftTest body, http::Request& request);

}  // namespace corvane
