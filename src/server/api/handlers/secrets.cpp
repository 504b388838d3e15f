#include "server/api/handlers/secrets.hpp"

#include <nlohmann/json.hpp>

#include "core/common/error.hpp"
#include "core/config/secrets.hpp"
#include "core/state/state.hpp"
#include "core/record/json_body.hpp"
#include "server/api/answers.hpp"
#include "server/api/handlers/route_tables.hpp"
#include "server/api/node_context.hpp"
#include "server/api/node_routes.hpp"
#include "server/api/records/node_records.hpp"

namespace corvane {

http::Answer get_secrets(std::shared_ptr<NodeContext> node, std::shared_ptr<EngineState> state, http::Request&) {
    auto job = [state] {
        std::vector<std::string> out;
        for (const auto& [name, value] : load_secrets(state->app_paths)) out.push_back(name);
        return out;
    };
    auto step = run_blocking(*node->blocking, std::move(job));
    std::vector<std::string> names = co_await std::move(step);
    co_return http::json_response(nlohmann::json(names));
}

http::Answer set_secret(std::shared_ptr<NodeContext> node, std::shared_ptr<EngineState> state, SetSecret body,
                        http::Request&) {
    // An access key lets a caller in. Its own routes make and remove it and keep this computer's
    // account key, which the account's other computers reach this one with, as the sign-in made it;
    // written here, that key could be replaced and those computers shut out with no word.
    if (is_access_key_name(body.name))
        throw Error("Names that start with \"api_key_\" are kept for access keys, which are made and removed "
                    "under Connection details.",
                    400);
    auto job = [state, body] {
        change_secrets(state->app_paths, state->secrets, [&](Secrets& secrets) { secrets[body.name] = body.value; });
    };
    auto saving = run_blocking(*node->blocking, std::move(job));
    co_await std::move(saving);
    // Providers and settings that use the secret by name see the new value.
    auto reloading = reload_engine_settings(state, *node->blocking);
    co_await std::move(reloading);
    co_return http::ok_response();
}

// The routes of this area.
void add_secrets_routes(NodeRoutes& routes) {
    routes.get("/api/secrets", get_secrets, fails_400);
    routes.post<SetSecret>("/api/secrets", set_secret, fails_400);
}

}  // namespace corvane
