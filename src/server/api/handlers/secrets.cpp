#include "server/api/handlers/secrets.hpp"

#include <mutex>

#include <nlohmann/json.hpp>

#include "server/api/records/node_records.hpp"
#include "core/record/json_body.hpp"
#include "core/engine/engine.hpp"
#include "server/api/answers.hpp"
#include "server/node.hpp"

namespace corvane {

void change_secrets(EngineState& state, const std::function<void(Secrets&)>& change) {
    std::lock_guard lock(state.secrets_mutex);
    Secrets secrets = load_secrets(state.app_paths);
    change(secrets);
    save_secrets(secrets, state.app_paths);
}

http::asio::awaitable<http::Response> get_secrets(std::shared_ptr<NodeContext> node, http::Request&) {
    auto state = current_engine_state(node->handle);
    std::string failure;
    nlohmann::json names = nlohmann::json::array();
    try {
        auto job = [state] {
            std::vector<std::string> out;
            for (const auto& [name, value] : load_secrets(state->app_paths)) out.push_back(name);
            return out;
        };
        names = co_await run_blocking(std::move(job));
    } catch (const std::exception& e) {
        failure = e.what();
    }
    if (!failure.empty()) co_return http::bad_request(failure);
    co_return http::json_response(names);
}

http::asio::awaitable<http::Response> set_secret(std::shared_ptr<NodeContext> node, http::Request& request) {
    auto body = read_json_body<SetSecret>(request.headers.get("content-type"), request.body);
    auto state = current_engine_state(node->handle);
    std::string failure;
    try {
        auto job = [state, body] {
            change_secrets(*state, [&](Secrets& secrets) { secrets[body.name] = body.value; });
        };
        co_await run_blocking(std::move(job));
        // Providers and settings that use the secret by name see the new value.
        co_await reload_engine_settings(state);
    } catch (const std::exception& e) {
        failure = e.what();
    }
    if (!failure.empty()) co_return http::bad_request(failure);
    co_return http::ok_response();
}

}  // namespace corvane
