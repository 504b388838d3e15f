#include "server/api/handlers/auth_keys.hpp"

#include <nlohmann/json.hpp>

#include "server/api/records/node_records.hpp"
#include "core/record/json_body.hpp"
#include "core/engine/engine.hpp"
#include "core/common/text.hpp"
#include "core/common/uuid.hpp"
#include "server/api/answers.hpp"
#include "server/api/handlers/secrets.hpp"
#include "server/node.hpp"

namespace corvane {

namespace {

constexpr std::string_view kKeyPrefix = "api_key_";

std::string without_hyphens(std::string text) {
    std::erase(text, '-');
    return text;
}

}  // namespace

std::string new_access_key() {
    return "cvn_" + without_hyphens(new_uuid_v4()) + without_hyphens(new_uuid_v4());
}

std::string key_hint(std::string_view key) {
    // The start of the fourth character from the end (UTF-8 continuation bytes are skipped).
    std::size_t start = key.size();
    int chars = 0;
    while (start > 0 && chars < 4) {
        --start;
        if ((static_cast<unsigned char>(key[start]) & 0xC0) != 0x80) ++chars;
    }
    return "\u2026" + std::string(key.substr(start));
}

http::asio::awaitable<http::Response> get_access_keys(std::shared_ptr<NodeContext> node, http::Request&) {
    auto state = current_engine_state(node->handle);
    std::string failure;
    nlohmann::json list = nlohmann::json::array();
    try {
        auto job = [state] { return list_api_keys(load_secrets(state->app_paths)); };
        auto keys = co_await run_blocking(std::move(job));
        for (const auto& [label, key] : keys) list.push_back(nlohmann::json{{"hint", key_hint(key)}, {"label", label}});
    } catch (const std::exception& e) {
        failure = e.what();
    }
    if (!failure.empty()) co_return http::bad_request(failure);
    co_return http::json_response(list);
}

http::asio::awaitable<http::Response> create_access_key(std::shared_ptr<NodeContext> node, http::Request& request) {
    auto body = read_json_body<CreateKey>(request.headers.get("content-type"), request.body);
    std::string label = slugify(body.label);
    if (label.empty()) co_return http::bad_request("label is empty");
    std::string key = new_access_key();
    auto state = current_engine_state(node->handle);
    std::string failure;
    try {
        auto job = [state, label, key] {
            change_secrets(*state, [&](Secrets& secrets) { secrets[std::string(kKeyPrefix) + label] = key; });
        };
        co_await run_blocking(std::move(job));
    } catch (const std::exception& e) {
        failure = e.what();
    }
    if (!failure.empty()) co_return http::bad_request(failure);
    co_return http::json_response(nlohmann::json{{"key", key}, {"label", label}, {"ok", true}});
}

http::asio::awaitable<http::Response> delete_access_key(std::shared_ptr<NodeContext> node, http::Request& request) {
    std::string name = std::string(kKeyPrefix) + std::string(request.param("label"));
    auto state = current_engine_state(node->handle);
    std::string failure;
    try {
        auto job = [state, name] { change_secrets(*state, [&](Secrets& secrets) { secrets.erase(name); }); };
        co_await run_blocking(std::move(job));
    } catch (const std::exception& e) {
        failure = e.what();
    }
    if (!failure.empty()) co_return http::bad_request(failure);
    co_return http::ok_response();
}

}  // namespace corvane
