#include "core/account/service/account_memory.hpp"

#include <utility>

#include <nlohmann/json.hpp>

#include "core/state/state.hpp"

namespace corvane {

std::optional<CachedAnswer> AccountAnswerCache::find(const std::string& key) const {
    std::lock_guard lock(mutex_);
    auto it = entries_.find(key);
    if (it == entries_.end()) return std::nullopt;
    return it->second;
}

uint64_t AccountAnswerCache::generation() const {
    std::lock_guard lock(mutex_);
    return generation_;
}

void AccountAnswerCache::store(const std::string& key, CachedAnswer entry, uint64_t generation) {
    std::lock_guard lock(mutex_);
    if (generation == generation_) entries_[key] = std::move(entry);
}

void AccountAnswerCache::clear() {
    std::lock_guard lock(mutex_);
    entries_.clear();
    ++generation_;
}

size_t AccountAnswerCache::size() const {
    std::lock_guard lock(mutex_);
    return entries_.size();
}

AccountClientOptions default_account_client_options() {
    using std::chrono::seconds;
    AccountClientOptions o;
    o.account.total_timeout = std::chrono::milliseconds(30'000);
    o.account.keepalive_idle = seconds(30);
    o.account.pooled_idle_limit = seconds(90);
    o.tunnel.total_timeout = std::chrono::milliseconds(40'000);
    o.tunnel.keepalive_idle = seconds(30);
    o.tunnel.pooled_idle_limit = seconds(90);
    o.direct.connect_timeout = std::chrono::milliseconds(1'500);
    o.direct.idle_timeout = seconds(60);
    o.direct.direct = true;
    o.direct.follow_redirects = false;
    o.relayed.idle_timeout = kRelayedCallIdleLimit;
    return o;
}

AccountMemory::AccountMemory(AccountClientOptions options) : options_(std::move(options)) {}

namespace {

std::shared_ptr<HttpClient> made_once(std::mutex& mutex, std::shared_ptr<HttpClient>& slot,
                                      const HttpClientOptions& options) {
    std::lock_guard lock(mutex);
    if (!slot) slot = HttpClient::create(options);
    return slot;
}

}  // namespace

std::shared_ptr<HttpClient> AccountMemory::account_client() { return made_once(clients_mutex_, account_, options_.account); }
std::shared_ptr<HttpClient> AccountMemory::tunnel_client() { return made_once(clients_mutex_, tunnel_, options_.tunnel); }
std::shared_ptr<HttpClient> AccountMemory::direct_client() { return made_once(clients_mutex_, direct_, options_.direct); }
std::shared_ptr<HttpClient> AccountMemory::relayed_client() { return made_once(clients_mutex_, relayed_, options_.relayed); }

void AccountMemory::set_signed_out_hook(SignedOutHook hook) {
    std::lock_guard lock(hook_mutex_);
    hook_ = std::move(hook);
}

SignedOutHook AccountMemory::signed_out_hook() const {
    std::lock_guard lock(hook_mutex_);
    return hook_;
}

std::optional<std::string> AccountMemory::hook_box_url(const std::string& whose) const {
    std::lock_guard lock(hook_box_mutex_);
    if (whose != hook_box_whose_) return std::nullopt;
    return hook_box_url_;
}

void AccountMemory::set_hook_box_url(std::string whose, std::string url) {
    std::lock_guard lock(hook_box_mutex_);
    hook_box_whose_ = std::move(whose);
    hook_box_url_ = std::move(url);
}

uint16_t own_node_port(const EngineState& engine) {
    const AccountMemory* memory = engine.account_memory.get();
    if (memory && memory->node_port) return memory->node_port(engine);
    return engine.server_settings().port;
}

std::vector<std::string> own_node_addresses(const EngineState& engine, uint16_t port) {
    const AccountMemory* memory = engine.account_memory.get();
    if (memory && memory->own_addresses) return memory->own_addresses(port);
    return {};
}

}  // namespace corvane
