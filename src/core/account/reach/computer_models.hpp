// The providers that reach another computer's models: "pc-<node>", an OpenAI-compatible service at
// this node's own relay path /api/via/<node>/api/serve/v1, keyed with the account's access key.
// Made when a default model names a model pinned to a computer that this one cannot reach yet, and
// turned on or off by the person for a computer of the account.
#pragma once
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json_fwd.hpp>

namespace corvane {

struct EngineState;
struct ProviderConfig;
class BlockingPool;

// The address of a computer's provider: this node's relay path to that computer's serving endpoint.
std::string computer_provider_url(uint16_t port, std::string_view node_id);

// The node id of the computer whose provider `id` is, when the entry is what use_computer_models
// puts into config.toml (its address, kind and key); nothing for any other entry.
std::optional<std::string> computer_of_provider(std::string_view id, const ProviderConfig& provider);

// Makes sure this computer's account access key (api_key_account, the provider's secret) exists;
// then on: puts the computer's provider into config.toml (its label "On <name>", "On your computer" for a
// blank name); off: removes it. Saves and reloads the engine settings under the settings writer and
// answers {"ok": true, "provider": <id>}. Throws Error("unknown computer", 400) for a node id that
// is empty or holds anything but ASCII letters, digits and "-" (nothing changed), the secret store's
// error (nothing changed), and the save's or reload's error.
boost::asio::awaitable<nlohmann::json> use_computer_models(std::shared_ptr<EngineState> engine, BlockingPool& blocking,
                                                           std::string node_id, std::string name, bool on);

}  // namespace corvane
