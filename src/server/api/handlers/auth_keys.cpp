#include "server/api/handlers/auth_keys.hpp"

#include <nlohmann/json.hpp>

#include "core/account/keys/account_keys.hpp"
#include "core/common/text.hpp"
#include "core/config/secrets.hpp"
#include "core/state/state.hpp"
#include "core/record/json_body.hpp"
#include "server/api/answers.hpp"
#include "server/api/handlers/route_tables.hpp"
#include "server/api/node_context.hpp"
#include "server/api/node_routes.hpp"
#include "server/api/records/node_records.hpp"
#include "server/api/records/node_answers.hpp"
#include "core/record/record_io.hpp"

namespace corvane {

std::string key_hint(std::string_view key) { return "\u2026" + std::string(utf8_suffix(key, 4)); }

http::Answer get_access_keys(std::shared_ptr<NodeContext> node, std::shared_ptr<EngineState> state, http::Request&) {
    auto job = [state] { return list_api_keys(load_secrets(state->app_paths)); };
    auto step = run_blocking(*node->blocking, std::move(job));
    auto keys = co_await std::move(step);
    nlohmann::ordered_json list = nlohmann::ordered_json::array();
    for (const auto& [label, key] : keys) list.push_back(record_to_json(AccessKeyEntry{key_hint(key), label}));
    co_return http::json_response(list);
}

http::Answer create_access_key(std::shared_ptr<NodeContext> node, std::shared_ptr<EngineState> state, CreateKey body,
                               http::Request&) {
    // The label is what the person sees of the key, so a name in any script keeps its letters.
    std::string label = slugify_keeping_scripts(body.label);
    if (label.empty()) throw Error("label is empty", 400);
    // A new key replaces the one of its name; this computer's account key, which the account's other
    // computers use to reach it, is replaced only by the account itself.
    if (access_key_name(label) == kAccountKeySecret)
        throw Error("That name is kept for the key of your account's computers. Choose another name.", 400);
    std::string key = new_access_key();
    auto job = [state, label, key] {
        change_secrets(state->app_paths, state->secrets,
                       [&](Secrets& secrets) { secrets[access_key_name(label)] = key; });
    };
    auto step = run_blocking(*node->blocking, std::move(job));
    co_await std::move(step);
    co_return http::json_response(record_to_json(AccessKeyMade{std::move(key), std::move(label)}));
}

http::Answer delete_access_key(std::shared_ptr<NodeContext> node, std::shared_ptr<EngineState> state,
                               http::Request& request) {
    std::string label(request.param("label"));
    std::string name = access_key_name(label);
    // This computer's account key is made at sign-in and removed at sign-out. Removed alone, the
    // account's other computers are refused here, with nothing to tell them why, until this computer
    // makes a new one (signed in again, a new password, or a computer gone from the account's list).
    if (name == kAccountKeySecret)
        throw Error("This key lets your account's other computers reach this one. It goes away when this "
                    "computer signs out.",
                    400);
    auto job = [state, name] {
        bool found = false;
        change_secrets(state->app_paths, state->secrets,
                       [&](Secrets& secrets) { found = secrets.erase(name) > 0; });
        return found;
    };
    auto step = run_blocking(*node->blocking, std::move(job));
    if (!co_await std::move(step))
        throw Error("no access key labelled \"" + label + "\"", 404);
    co_return http::ok_response();
}

// The routes of this area.
void add_auth_keys_routes(NodeRoutes& routes) {
    routes.get("/api/auth/keys", get_access_keys, fails_400);
    routes.post<CreateKey>("/api/auth/keys", create_access_key, fails_400);
    routes.del("/api/auth/keys/:label", delete_access_key, fails_400);
}

}  // namespace corvane
