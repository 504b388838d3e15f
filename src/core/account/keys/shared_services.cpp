/*
 * Carries cloud provider settings and their API keys between this computer's configuration and
 * services.json, in both directions. Taking in reads the wrap key and the entries, lets plan_merge
 * work out the differences, then saves the secrets and hands the changed configuration back to be
 * saved. Publishing copies the configured providers, compares each shareable one with its entry
 * and rewrites only those that differ. An exchange takes in first and publishes afterwards. The
 * coroutines hand the file work to the blocking pool, and the two start functions run them as
 * background tasks of the engine.
 */
#include "core/account/keys/shared_services.hpp"

#include <optional>
#include <set>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <spdlog/spdlog.h>

#include "core/account/keys/account_keys.hpp"
#include "core/common/task_group.hpp"
#include "core/common/blocking.hpp"
#include "core/common/change_stamp.hpp"
#include "core/common/text.hpp"
#include "core/common/times.hpp"
#include "core/config/secrets.hpp"
#include "core/config/settings_secrets.hpp"
#include "core/state/state.hpp"
#include "core/team/services.hpp"

namespace corvane {

namespace asio = boost::asio;

namespace {

// The wrap key, or none while this computer is signed out or locked.
std::optional<WrapKey> wrap_key_if_any(const AppPaths& paths) {
    // Any failure counts as having no key, an unreadable secrets.toml included, so callers test
    // one optional instead of telling errors apart.
    try {
        return load_wrap_key(paths);
    } catch (const std::exception&) {
        return std::nullopt;  // no usable key: nothing is shared either way
    }
}

// Whether services.json's entry already holds this provider with this key.
bool shared_unchanged(const ServiceMap& services, const std::string& id, const ProviderConfig& provider,
                      const std::optional<std::string>& key, const WrapKey& wrap_key) {
    auto it = services.find(id);
    if (it == services.end() || it->second.removed || !it->second.config) return false;
    if (!same_provider_config(*it->second.config, provider)) return false;
    // With a key on one side only the entry differs; with none on either side the equal settings
    // are enough.
    if (!key || !it->second.key_sealed) return !key && !it->second.key_sealed;
    try {
        // Two seals of one key never match as text because of their random nonces, so the opened
        // bytes are compared. Comparing the seals would rewrite the entry at every publish and
        // keep moving its `changed` time.
        return open_sealed(wrap_key, *it->second.key_sealed) == *key;
    } catch (const std::exception&) {
        return false;  // a seal that does not open counts as a difference
    }
}

// The id "my-llm" gives "my-llm_api_key".
std::string shared_secret_name(const std::string& id) { return id + "_api_key"; }

// What taking in decided, applied to the configuration copy and then to secrets.toml.
struct MergePlan {
    std::map<std::string, std::string> keys;  // secret name to key text
    std::set<std::string> dropped_secrets;
    // Stays false when only a key differs; secrets.toml then needs saving although the
    // configuration does not.
    bool config_changed = false;
};

// Works out the changes services.json brings to `config` (changed in place) and to the secrets.
MergePlan plan_merge(const ServiceMap& services, const Secrets& secrets, const WrapKey& wrap_key, AppConfig& config) {
    MergePlan plan;
    for (const auto& [id, entry] : services) {
        if (is_takeable_service_id(id) && is_fixed_secret_name(shared_secret_name(id))) {
            spdlog::warn("service {}: its key would be stored under the name of a speech, phone or media key; skipped",
                         id);
            continue;
        }
        if (!is_takeable_service_id(id)) {
            spdlog::warn("service {}: the key from another device does not open with this device's account key; skipped",
                         id);
            continue;
        }
        if (entry.removed) {
            auto local = config.providers.find(id);
            // A removal reaches only a local provider that is itself shareable; one kept private
            // under the same id stays.
            if (local == config.providers.end() || !is_shareable_service(id, local->second)) continue;
            // The secret's name comes from the local provider, which may not follow the
            // "<id>_api_key" form, so it must be read before the erase below invalidates `local`.
            if (local->second.secret && secrets.contains(*local->second.secret))
                plan.dropped_secrets.insert(*local->second.secret);
            config.providers.erase(local);
            plan.config_changed = true;
            spdlog::info("service {} removed on another device; removed here too", id);
            continue;
        }
        if (!entry.config || !is_shareable_service(id, *entry.config)) continue;
        ProviderConfig incoming = *entry.config;
        // The publisher's secret name means nothing here and could point at an unrelated secret,
        // so it is replaced before anything uses it.
        incoming.secret = shared_secret_name(id);
        // An entry without a seal still brings its settings but plans no change to the secrets.
        if (entry.key_sealed) {
            std::string opened;
            try {
                // Opened before the configuration is touched: on failure the whole entry is
                // skipped, so its settings do not arrive without their key.
                opened = open_sealed(wrap_key, *entry.key_sealed);
            } catch (const std::exception&) {
                spdlog::warn("service {}: the key from another device does not open with this device's account key; "
                             "skipped",
                             id);
                continue;
            }
            std::string key = utf8_lossy(opened);
            auto stored = secrets.find(*incoming.secret);
            // A key that is already stored is not planned, so repeated merges of the same entries
            // do not rewrite secrets.toml.
            if (stored == secrets.end() || stored->second != key) {
                plan.keys[*incoming.secret] = std::move(key);
                plan.dropped_secrets.erase(*incoming.secret);
            }
        }
        auto local = config.providers.find(id);
        // Comes after the key was planned, so a new key under unchanged settings is still stored.
        if (local != config.providers.end() && same_provider_config(local->second, incoming)) continue;
        spdlog::info("service {} ({}) taken from the account", id, incoming.label.value_or(""));
        config.providers[id] = std::move(incoming);
        plan.config_changed = true;
    }
    return plan;
}

}  // namespace

bool is_takeable_service_id(std::string_view id) {
    if (id.empty()) return false;
    // Spelled-out ranges do not depend on the locale. "my-llm" and "7b" pass; "-a", "A1" and "a_b"
    // do not.
    auto plain = [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); };
    if (!plain(id.front())) return false;
    for (char c : id)
        if (!plain(c) && c != '-') return false;
    return true;
}

bool share_cloud_services(const AppPaths& paths, const std::map<std::string, ProviderConfig>& providers,
                          int64_t providers_read_at) {
    std::optional<WrapKey> wrap_key = wrap_key_if_any(paths);
    if (!wrap_key) return false;
    // Read once, before the change of services.json begins, and used for all providers.
    const Secrets secrets = load_secrets(paths);
    auto share = [&](ServiceMap& services) {
        bool changed = false;
        for (const auto& [id, provider] : providers) {
            if (!is_shareable_service(id, provider)) continue;
            auto known = services.find(id);
            // Removed after the providers were read (the provider deleted meanwhile): the removal stands.
            if (known != services.end() && known->second.removed && known->second.changed >= providers_read_at)
                continue;
            // A provider that names no secret, or whose secret is not stored, is published without
            // a seal.
            std::optional<std::string> key = provider.secret ? get_secret(secrets, *provider.secret) : std::nullopt;
            if (shared_unchanged(services, id, provider, key, *wrap_key)) continue;
            // Replaces the entry as a whole, so an earlier removal mark goes with it.
            services[id] = ServiceEntry{.changed = now_millis(),
                                        .removed = false,
                                        .config = provider,
                                        .key_sealed = key ? std::optional(seal_data(*wrap_key, *key)) : std::nullopt};
            changed = true;
        }
        return changed;
    };
    // The stamp below is raised only after a save; when no entry differed there is nothing to
    // announce.
    if (!change_services(paths.account_dir, share)) return false;
    changes::raise_change_stamp();
    return true;
}

asio::awaitable<bool> publish_shared_services(std::shared_ptr<EngineState> engine, std::shared_ptr<BlockingPool> blocking) {
    std::map<std::string, ProviderConfig> providers;
    int64_t read_at = 0;
    {
        // The braces end the hold on the configuration before the file work starts, so writers do
        // not wait for the disk. The copy is what gets published.
        auto config = co_await engine->config.read();
        providers = config->providers;
        // Taken while the configuration is held: a deletion can only come later, and so can its
        // removal mark.
        read_at = now_millis();
    }
    // The job owns its copies and needs nothing from this coroutine while it runs on the pool.
    auto publish = [paths = engine->app_paths, providers = std::move(providers), read_at] {
        return share_cloud_services(paths, providers, read_at);
    };
    co_return co_await run_blocking(*blocking, std::move(publish));
}

asio::awaitable<bool> merge_shared_services(std::shared_ptr<EngineState> engine, std::shared_ptr<BlockingPool> blocking) {
    struct Incoming {
        std::optional<WrapKey> wrap_key;
        ServiceMap services;
    };
    auto read = [paths = engine->app_paths] {
        Incoming incoming;
        incoming.wrap_key = wrap_key_if_any(paths);
        // services.json is left unread without a key, since no seal in it could be opened.
        if (incoming.wrap_key) incoming.services = load_services(paths.account_dir);
        return incoming;
    };
    Incoming incoming = co_await run_blocking(*blocking, std::move(read));
    if (!incoming.wrap_key || incoming.services.empty()) co_return false;

    // Shared because take_in is moved away below, yet its result is needed after the configuration
    // change has finished.
    auto secrets_saved = std::make_shared<bool>(false);
    auto take_in = [engine, incoming = std::move(incoming), secrets_saved](AppConfig& config) {
        // Read at the time of the change, not with the entries above, so the plan is made against
        // the secrets as they are now.
        const Secrets secrets = load_secrets(engine->app_paths);
        MergePlan plan = plan_merge(incoming.services, secrets, *incoming.wrap_key, config);
        if (!plan.keys.empty() || !plan.dropped_secrets.empty()) {
            change_secrets(engine->app_paths, engine->secrets, [&plan](Secrets& stored) {
                // Erasing comes first: a name that is both dropped and newly given a key ends up
                // with the new key.
                for (const std::string& name : plan.dropped_secrets) stored.erase(name);
                for (const auto& [name, key] : plan.keys) stored[name] = key;
            });
            *secrets_saved = true;
        }
        return plan.config_changed;
    };
    const bool config_saved = co_await change_engine_config(engine, *blocking, std::move(take_in));
    // A changed key alone also counts, because the running providers still use the old one until
    // the settings are reloaded.
    co_return config_saved || *secrets_saved;
}

asio::awaitable<void> exchange_shared_services(std::shared_ptr<EngineState> engine, std::shared_ptr<BlockingPool> blocking) {
    // Failures are logged and dropped: the next sign-in, unlock or peer sync runs the exchange again.
    bool merged = false;
    try {
        // Must come before publishing. Otherwise a provider removed elsewhere at 900 and still
        // configured here would be read at 1000 and published as live again, and an older local
        // key would replace a newer one in services.json.
        merged = co_await merge_shared_services(engine, blocking);
    } catch (const std::exception& e) {
        spdlog::warn("taking the account's shared cloud services: {}", e.what());
    }
    // Skipped when nothing was saved, as the running providers then already match. A failed reload
    // does not keep the publishing below from running.
    if (merged) {
        try {
            co_await reload_engine_settings(engine, *blocking);
        } catch (const std::exception& e) {
            spdlog::warn("reloading the settings after taking shared cloud services: {}", e.what());
        }
    }
    try {
        co_await publish_shared_services(engine, blocking);
    } catch (const std::exception& e) {
        spdlog::warn("publishing this computer's cloud services: {}", e.what());
    }
}

asio::awaitable<void> publish_cloud_services(std::shared_ptr<EngineState> engine, std::shared_ptr<BlockingPool> blocking) {
    std::string failure;
    try {
        const bool published = co_await publish_shared_services(engine, blocking);
        // False is no failure: either there is no wrap key or every entry was already up to date,
        // so nothing is logged.
        if (published) spdlog::info("published this computer's cloud services to the account");
        co_return;
    } catch (const std::exception& e) {
        failure = e.what();
    }
    spdlog::warn("publishing this computer's cloud services: {}", failure);
}

void start_exchange_shared_services(std::shared_ptr<EngineState> engine, std::shared_ptr<BlockingPool> blocking,
                                    asio::any_io_executor executor) {
    // Fetched before `engine` is moved into the coroutine. The coroutine takes both pointers by
    // value, which keeps the engine and the pool alive for as long as the task runs, though nobody
    // waits for it.
    auto tasks = engine->background_tasks;
    tasks->spawn(executor, exchange_shared_services(std::move(engine), std::move(blocking)));
}

void start_publish_cloud_services(std::shared_ptr<EngineState> engine, std::shared_ptr<BlockingPool> blocking,
                                  asio::any_io_executor executor) {
    // Same order as above: the task group first, then the move of `engine` into the task.
    auto tasks = engine->background_tasks;
    tasks->spawn(executor, publish_cloud_services(std::move(engine), std::move(blocking)));
}

}  // namespace corvane
