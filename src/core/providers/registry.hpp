// The engine's model services: one provider per enabled configured service that has its key, plus
// the built-in provider "local"; built whole from the settings and rebuilt after every change.
#pragma once
#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/config/records.hpp"
#include "core/common/http_client.hpp"
#include "core/providers/caches.hpp"
#include "core/providers/local.hpp"
#include "core/providers/provider.hpp"
#include "core/config/secrets.hpp"

namespace corvane {

// Provider id to provider, in byte order of the id; always holds "local".
using ProviderRegistry = std::map<std::string, ProviderPtr>;

// The settings of the client the registry's providers share (the engine state's HTTP client, made
// with the defaults): 15 s to connect, no limit on a whole request.
HttpClientOptions registry_http_options();

// The client of a draft key test: 15 s to connect, 30 s for a whole request.
HttpClientOptions draft_http_options();

// Builds the registry from the settings' providers and the secrets; every provider sends through
// `client`.
ProviderRegistry build_providers(const AppConfig& config, const Secrets& secrets,
                                 std::shared_ptr<LocalModelState> local, std::shared_ptr<ProviderCaches> caches,
                                 std::shared_ptr<HttpClient> client);

// A provider for a setting that is not saved, sending through `client` (one with draft_http_options,
// such as the engine state's draft client). Uses only the key it is given.
ProviderPtr build_draft_provider(const std::string& id, const ProviderConfig& config, std::optional<std::string> key,
                                 std::shared_ptr<ProviderCaches> caches, std::shared_ptr<HttpClient> client);

// The key test of a setting that is not saved: only the key sent with the request is used, never
// a stored one, since the address comes from the request too.
boost::asio::awaitable<std::vector<ProviderModel>> test_draft_provider(const std::string& id,
                                                                       const ProviderConfig& config,
                                                                       std::optional<std::string> key,
                                                                       std::shared_ptr<ProviderCaches> caches,
                                                                       std::shared_ptr<HttpClient> client);

// Exact lookup.
ProviderPtr find_provider(const ProviderRegistry& registry, std::string_view id);

// The models of every provider in id order, all providers asked at once; a provider that fails is
// logged (debug) and skipped. Never fails.
boost::asio::awaitable<std::vector<ProviderModel>> list_all_models(const ProviderRegistry& registry);

}  // namespace corvane
