/*
 * Builds, recognises and switches the provider entries that lead to another computer's models by
 * way of this node's loopback relay path. The address is put together in one function and taken
 * apart in another from the same prefix and suffix constants, so a change to its shape has to fit
 * both. Switching an entry checks the node id first, then makes sure of the key, and only then
 * changes the settings.
 */
#include "core/account/reach/computer_models.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/account/keys/account_keys.hpp"
#include "core/account/service/account_memory.hpp"
#include "core/account/reach/account_nodes.hpp"
#include "core/account/service/register.hpp"
#include "core/common/blocking.hpp"
#include "core/common/error.hpp"
#include "core/common/text.hpp"
#include "core/state/state.hpp"
#include "core/providers/model_ref.hpp"

namespace corvane {

namespace {

// The id becomes one segment of a URL path, so "/" and other separators must not get in: "a1-B"
// passes, "a/b" and "" do not.
bool plain_node_id(std::string_view id) {
    if (id.empty()) return false;
    for (char c : id)
        if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-')) return false;
    return true;
}

// A port as the address writes it: 1 to 65535 in plain decimal digits.
bool port_text(std::string_view text) {
    // At most five digits keeps the sum below 100000, so it cannot overflow. Refusing a leading
    // zero drops both "0" and forms such as "080"; "65536" passes here and fails the range check
    // at the end.
    if (text.empty() || text.size() > 5 || text.front() == '0') return false;
    unsigned value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return false;
        value = value * 10 + static_cast<unsigned>(c - '0');
    }
    return value <= 65535;
}

constexpr std::string_view kViaPrefix = "/api/via/";
constexpr std::string_view kServeSuffix = "/api/serve/v1";

}  // namespace

std::string computer_provider_url(uint16_t port, std::string_view node_id) {
    return fmt::format("http://127.0.0.1:{}{}{}{}", port, kViaPrefix, node_id, kServeSuffix);
}

// Takes the address apart from the left, and each mismatch ends in no value. A port other than the
// current one is accepted, so an entry saved under an earlier port is still recognised.
std::optional<std::string> computer_of_provider(std::string_view id, const ProviderConfig& provider) {
    if (provider.kind != ProviderKind::openai_compat || provider.secret != kAccountKeySecret) return std::nullopt;
    std::string_view url = provider.base_url;
    constexpr std::string_view kLoopback = "http://127.0.0.1:";
    if (!url.starts_with(kLoopback)) return std::nullopt;
    url.remove_prefix(kLoopback.size());
    const size_t via = url.find(kViaPrefix);
    if (via == std::string_view::npos || !port_text(url.substr(0, via))) return std::nullopt;
    // From "8080/api/via/a1/api/serve/v1" this leaves "a1/api/serve/v1". With the prefix gone
    // first, prefix and suffix cannot share a slash: "8080/api/via/api/serve/v1" leaves
    // "api/serve/v1", which lacks the suffix's leading slash and is refused.
    url.remove_prefix(via + kViaPrefix.size());
    if (!url.ends_with(kServeSuffix)) return std::nullopt;
    const std::string node_id(url.substr(0, url.size() - kServeSuffix.size()));
    // The id has to match too, so an entry with the right address under another id does not count.
    if (!plain_node_id(node_id) || computer_provider_id(node_id) != id) return std::nullopt;
    return node_id;
}

boost::asio::awaitable<nlohmann::json> use_computer_models(std::shared_ptr<EngineState> engine, BlockingPool& blocking,
                                                           std::string node_id, std::string name, bool on) {
    if (!plain_node_id(node_id)) throw Error("unknown computer", 400);
    const std::string id = computer_provider_id(node_id);
    // The provider's key: made and stored now when this computer has none yet.
    auto ensure_key = [engine] { ensure_account_access_key(engine->app_paths, engine->secrets); };
    // Runs for switching off as well. It is awaited before the settings change, so a failing
    // secret store leaves them as they were.
    co_await run_blocking(blocking, std::move(ensure_key));
    ProviderConfig provider;
    provider.kind = ProviderKind::openai_compat;
    provider.base_url = computer_provider_url(own_node_port(*engine), node_id);
    provider.locality = Locality::local;
    provider.secret = kAccountKeySecret;
    const std::string_view trimmed = trim_whitespace(name);
    provider.label = "On " + (trimmed.empty() ? std::string(kUnnamedComputer) : std::string(trimmed));
    provider.enabled = true;
    // Owns copies of all it needs. Switching on replaces an existing entry whole, and switching
    // off an absent one erases nothing.
    auto change = [id, on, provider = std::move(provider)](AppConfig& config) {
        if (on) config.providers[id] = provider;
        else config.providers.erase(id);
        return true;
    };
    auto saving = change_engine_config(engine, blocking, std::move(change), true);
    co_await std::move(saving);
    co_return nlohmann::json{{"ok", true}, {"provider", id}};
}

}  // namespace corvane
