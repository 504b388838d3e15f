/*
 * Sends this computer's record to the account service and lets the service's answer decide the
 * name kept here. register_node copies what it needs from the config, sends it through
 * account_call and writes the config again only when another name comes back. renew_access_key
 * swaps the access key and its sealed copy in one config change, then relies on register_node to
 * send the new sealed copy. rename_device asks the service first and touches the local config only
 * after the answer. Local edits go through change_engine_config as a function that returns whether
 * it altered anything.
 */
#include "core/account/service/register.hpp"

#include <utility>

#include <nlohmann/json.hpp>
#include <spdlog/spdlog.h>

#include "core/account/service/account_client.hpp"
#include "core/account/keys/account_keys.hpp"
#include "core/account/service/account_memory.hpp"
#include "core/common/error.hpp"
#include "core/common/text.hpp"
#include "core/config/secrets.hpp"
#include "core/state/state.hpp"

namespace corvane {

namespace asio = boost::asio;
using nlohmann::json;

json node_register_body(const std::string& node_id, const std::string& name, uint16_t port,
                        const std::vector<std::string>& addresses, const std::string& wrapped_key) {
    return json{{"addresses", addresses}, {"name", name},       {"node_id", node_id},   {"platform", "linux"},
                {"port", port},           {"version", kRegisteredVersion}, {"wrapped_key", wrapped_key}};
}

asio::awaitable<void> register_node(std::shared_ptr<EngineState> engine, std::shared_ptr<BlockingPool> blocking) {
    // The token is only tested for presence, as the sign that this computer is signed in;
    // account_call is not handed it.
    std::optional<std::string> token = co_await read_account_token(engine, *blocking);
    if (!token) co_return;
    std::string node_id, name, wrapped_key;
    {
        // The values are copied out in a scope of their own, so the config guard is gone before
        // the first wait on the network or on the settings writer.
        auto config = co_await engine->config.read();
        node_id = config->node.id;
        name = config->node.name;
        wrapped_key = config->account.wrapped_key.value_or("");
    }
    const uint16_t port = own_node_port(*engine);
    json body = node_register_body(node_id, name, port, own_node_addresses(*engine, port), wrapped_key);

    SignInState& state = engine->account_memory->sign_in;
    json answer;
    try {
        auto call = account_call(engine, blocking, "node_register", std::move(body), true);
        answer = co_await std::move(call);
    } catch (const std::exception& e) {
        // The text is recorded and the error still thrown, because callers treat it differently:
        // renew_access_key and update_account log it, unlock_account turns it into a text for the
        // user.
        state.set_link_error(std::string(e.what()));
        throw;
    }
    // Cleared before the answer is examined, so an error while saving an adopted name is thrown
    // but does not count as a link error.
    state.set_link_error(std::nullopt);

    std::string adopted;
    if (answer.is_object())
        if (auto it = answer.find("display_name"); it != answer.end() && it->is_string())
            adopted = std::string(trim_whitespace(it->get_ref<const std::string&>()));
    // With "desk" sent, an answer of " desk " trims to "desk" and ends here, as does a blank one;
    // "desk-2" goes on and is saved.
    if (adopted.empty() || adopted == name) co_return;
    auto change = [adopted](AppConfig& config) {
        // Compares with the name in the config now, not with the copy sent, since it can have
        // changed during the call.
        if (config.node.name == adopted) return false;
        config.node.name = adopted;
        return true;
    };
    auto saving = change_engine_config(engine, *blocking, std::move(change));
    co_await std::move(saving);
}

asio::awaitable<bool> renew_access_key(std::shared_ptr<EngineState> engine, std::shared_ptr<BlockingPool> blocking) {
    try {
        std::optional<std::string> token = co_await read_account_token(engine, *blocking);
        if (!token) co_return false;
        // The key and its sealed copy change together, under the settings writer.
        auto renew = [engine](AppConfig& config) {
            // Loaded before anything is altered, so a computer without a wrap key fails here with
            // its old key still in use.
            const WrapKey wrap = load_wrap_key(engine->app_paths);  // "locked" when this computer holds none
            const std::string key = new_access_key();
            // Sealing comes before the secret is replaced: if it throws, the secrets still hold
            // the old key.
            config.account.wrapped_key = seal_data(wrap, key);
            change_secrets(engine->app_paths, engine->secrets,
                           [&key](Secrets& secrets) { secrets[kAccountKeySecret] = key; });
            return true;
        };
        co_await change_engine_config(engine, *blocking, std::move(renew));
    } catch (const std::exception& e) {
        spdlog::warn("this computer's access key was not renewed: {}", e.what());
        co_return false;
    }
    try {
        co_await register_node(engine, blocking);
    } catch (const std::exception& e) {
        spdlog::warn("registering this computer's new access key: {}", e.what());
    }
    co_return true;
}

asio::awaitable<json> rename_device(std::shared_ptr<EngineState> engine, std::shared_ptr<BlockingPool> blocking,
                                    std::string node_id, std::string name) {
    auto call = account_call(engine, blocking, "device_rename", json{{"name", name}, {"node_id", node_id}}, true);
    json answer = co_await std::move(call);
    const std::string trimmed(trim_whitespace(name));
    // A blank name has been sent to the service all the same; only the local change is skipped.
    if (!trimmed.empty()) {
        auto change = [node_id, trimmed](AppConfig& config) {
            // The id test runs inside the change, so renaming another computer of the account
            // returns false and leaves this config alone.
            if (config.node.id != node_id || config.node.name == trimmed) return false;
            config.node.name = trimmed;
            return true;
        };
        auto saving = change_engine_config(engine, *blocking, std::move(change));
        co_await std::move(saving);
    }
    co_return answer;
}

}  // namespace corvane
