/*
 * Builds provider objects from settings and asks them for their models. Saved settings take their
 * key from the stored secrets, while a draft brings its key along; both go through the same switch
 * on the provider kind, so a draft test exercises the same construction as the registry. The
 * providers of one registry share one HTTP client and one set of caches.
 */
#include "core/providers/registry.hpp"

#include <exception>
#include <utility>

#include <spdlog/spdlog.h>

#include "core/common/error.hpp"
#include "core/common/gather.hpp"
#include "core/providers/anthropic.hpp"
#include "core/providers/ollama.hpp"
#include "core/providers/openai.hpp"

namespace corvane {

namespace asio = boost::asio;

HttpClientOptions registry_http_options() {
    HttpClientOptions o;
    o.connect_timeout = std::chrono::seconds(15);
    return o;
}

// Adds a limit of 30 seconds for the whole request to the registry's options, so the 15 seconds
// for connecting still apply within it.
HttpClientOptions draft_http_options() {
    HttpClientOptions o = registry_http_options();
    o.total_timeout = std::chrono::seconds(30);
    return o;
}

namespace {

// One provider of the given setting, built as the registry builds it. The key is passed in whole;
// the setting's `secret` name is never looked up. Used before a setting is saved.
std::shared_ptr<const Provider> build_provider(const std::string& id, const ProviderConfig& config,
                                               std::optional<std::string> key, std::shared_ptr<HttpClient> client,
                                               std::shared_ptr<ProviderCaches> caches) {
    switch (config.kind) {
        case ProviderKind::anthropic:
            return new_anthropic_provider(id, config, std::move(key), std::move(client), std::move(caches));
        case ProviderKind::openai_compat:
            return new_openai_provider(id, config, std::move(key), std::move(client), std::move(caches));
        // This kind takes no key; one that was passed in is dropped here.
        case ProviderKind::ollama: return new_ollama_provider(id, config, std::move(client), std::move(caches));
    }
    throw Error("unknown provider kind");
}

}  // namespace

ProviderRegistry build_providers(const AppConfig& config, const Secrets& secrets, std::shared_ptr<LocalModelState> local,
                                 std::shared_ptr<ProviderCaches> caches, std::shared_ptr<HttpClient> client) {
    ProviderRegistry registry;
    for (const auto& [id, setting] : config.providers) {
        if (!setting.enabled) continue;
        std::optional<std::string> key;
        // A setting that names no secret is built without a key. One that names a secret not yet
        // stored is skipped, so its id is missing from the registry.
        if (setting.secret) {
            auto it = secrets.find(*setting.secret);
            if (it == secrets.end()) {
                spdlog::info("provider {}: no key stored yet; its models stay out of the picker until one is added", id);
                continue;
            }
            key = it->second;
        }
        // `client` and `caches` are copied because later rounds and the local provider need them
        // too; only the key belongs to this round.
        registry[id] = build_provider(id, setting, std::move(key), client, caches);
    }
    // Set after the loop, so the local provider is present even with no settings and replaces a
    // configured provider whose id is "local".
    registry["local"] = local_provider(std::move(local), client, std::move(caches));
    return registry;
}

ProviderPtr build_draft_provider(const std::string& id, const ProviderConfig& config, std::optional<std::string> key,
                                 std::shared_ptr<ProviderCaches> caches, std::shared_ptr<HttpClient> client) {
    return build_provider(id, config, std::move(key), std::move(client), std::move(caches));
}

asio::awaitable<std::vector<ProviderModel>> test_draft_provider(const std::string& id, const ProviderConfig& config,
                                                                std::optional<std::string> key,
                                                                std::shared_ptr<ProviderCaches> caches,
                                                                std::shared_ptr<HttpClient> client) {
    // The coroutine's frame holds the provider until its test has finished. `id` and `config` are
    // references and the body starts only when awaited, so the caller must keep both alive until
    // then.
    ProviderPtr provider = build_draft_provider(id, config, std::move(key), std::move(caches), std::move(client));
    co_return co_await provider->test();
}

// An unknown id gives null, as does the id of a provider that was disabled or lacked its stored
// key when the registry was built.
ProviderPtr find_provider(const ProviderRegistry& registry, std::string_view id) {
    auto it = registry.find(std::string(id));
    return it == registry.end() ? nullptr : it->second;
}

asio::awaitable<std::vector<ProviderModel>> list_all_models(const ProviderRegistry& registry) {
    std::vector<ProviderModel> out;
    if (registry.empty()) co_return out;
    // Every provider is asked at once; the answers are joined in id order.
    std::vector<asio::awaitable<std::vector<ProviderModel>>> listings;
    listings.reserve(registry.size());
    // Calling models() only creates the awaitable; the requests run once gather_all is awaited.
    // The registry must stay alive and unchanged until the end, since the second loop matches
    // outcomes to providers by position.
    for (const auto& [id, provider] : registry) listings.push_back(provider->models());
    auto outcomes = co_await gather_all(std::move(listings));
    size_t i = 0;
    for (const auto& [id, provider] : registry) {
        // The index moves on before anything can fail: if the second of three providers fails, the
        // third still reads outcomes[2].
        auto& outcome = outcomes[i++];
        try {
            // Rethrown only so that the handler below can read its message. The failed provider
            // adds no models and the others stay listed.
            if (outcome.failure) std::rethrow_exception(outcome.failure);
            out.insert(out.end(), std::make_move_iterator(outcome.value->begin()),
                       std::make_move_iterator(outcome.value->end()));
        } catch (const std::exception& e) {
            spdlog::debug("provider {} list_models: {}", id, e.what());
        }
    }
    co_return out;
}

}  // namespace corvane
