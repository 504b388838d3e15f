/*
 * Reads and replaces sync's in-memory state, times the pauses after refused puts, and keeps the
 * lists of known and removed computers. The accessors lock one member's mutex, copy or swap a
 * value, and let go before returning, so callers work on copies they own. A pause is written by
 * note_refused, looked up by holding and ended by note_taken. A Hello from another computer goes
 * through remember_peer, which settles the configuration first and only then records the
 * addresses.
 */
#include "core/sync/sync_shared.hpp"

#include <algorithm>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "core/common/blocking.hpp"
#include "core/common/times.hpp"
#include "core/config/config_file.hpp"
#include "core/state/state.hpp"

namespace corvane {

namespace asio = boost::asio;

// The return value is copied while the guard still lives, so a concurrent set_self_addresses can't
// change the list halfway through the copy.
std::vector<std::string> SyncShared::copy_self_addresses() {
    std::lock_guard lock(self_addresses_mutex);
    return self_addresses;
}

void SyncShared::set_self_addresses(std::vector<std::string> addresses) {
    std::lock_guard lock(self_addresses_mutex);
    self_addresses = std::move(addresses);
}

std::optional<std::string> SyncShared::copy_relay_note() {
    std::lock_guard lock(relay_note_mutex);
    return relay_note;
}

void SyncShared::set_relay_note(std::optional<std::string> note) {
    std::lock_guard lock(relay_note_mutex);
    relay_note = std::move(note);
}

// A pause that has run out is hidden here but not erased: note_refused still needs its length to
// double the next one. The end is exclusive, so at exactly `until` a put may go.
std::optional<PutPause> KeptPutPause::holding(const std::string& destination,
                                              std::chrono::steady_clock::time_point at) const {
    std::lock_guard lock(mutex_);
    if (!pause_ || pause_->destination != destination || at >= pause_->until) return std::nullopt;
    return pause_;
}

std::optional<std::chrono::seconds> KeptPutPause::note_refused(const std::string& destination, int answered,
                                                               std::string refusal,
                                                               std::chrono::steady_clock::time_point at) {
    // Returns before the lock, so a 401 also leaves a pause already running, and its length, as
    // they are.
    if (answered == 401) return std::nullopt;
    std::lock_guard lock(mutex_);
    // Only the destination is compared, not whether the pause has run out; that is how refusals
    // build on each other until note_taken clears them.
    const bool again = pause_ && pause_->destination == destination;
    // Refusals in a row by one destination give 30, 60, 120, 240, 480, 960 and then 1800 s, as
    // 1920 is cut to the longest.
    const std::chrono::seconds length = again ? std::min(pause_->length * 2, kLongestPutPause) : kFirstPutPause;
    const bool grows = !again || length != pause_->length;
    // Stored even when the length no longer grows, so at 1800 s each further refusal still moves
    // `until` and replaces the reason; only the returned value is left out.
    pause_ = PutPause{destination, at + length, length, std::move(refusal)};
    if (!grows) return std::nullopt;
    return length;
}

void KeptPutPause::note_taken() {
    std::lock_guard lock(mutex_);
    pause_.reset();
}

std::string paused_put_text(const std::string& direct_error, const PutPause& pause,
                            std::chrono::steady_clock::time_point at) {
    // Rounded up so that 12.2 s left reads as 13. With a pause that holding gave for the same
    // `at`, the result is at least 1.
    const auto wait = std::chrono::ceil<std::chrono::seconds>(pause.until - at);
    // The refusal is a sentence of its own ("... for a while."); its full stop would stand before the ';'.
    std::string_view refusal = pause.refusal;
    if (refusal.ends_with('.')) refusal.remove_suffix(1);
    return fmt::format("{}; mailbox: {}; the next try is in {} s", direct_error, refusal, wait.count());
}

namespace {

// Looks up with find, not operator[], so that asking about an unknown computer adds no empty entry
// to the map. An unknown id and a known one without addresses both give an empty list.
std::vector<std::string> entry_of(std::mutex& mutex, const AddressMap& map, const std::string& node_id) {
    std::lock_guard lock(mutex);
    auto it = map.find(node_id);
    return it == map.end() ? std::vector<std::string>{} : it->second;
}

}  // namespace

std::vector<std::string> SyncShared::discovered_for(const std::string& node_id) {
    return entry_of(discovered_mutex, discovered, node_id);
}

// Replaces the computer's whole list and merges nothing; an empty list keeps the id in the map,
// where copy_discovered still shows it.
void SyncShared::set_discovered(const std::string& node_id, std::vector<std::string> addresses) {
    std::lock_guard lock(discovered_mutex);
    discovered[node_id] = std::move(addresses);
}

AddressMap SyncShared::copy_discovered() {
    std::lock_guard lock(discovered_mutex);
    return discovered;
}

std::vector<std::string> SyncShared::learned_for(const std::string& node_id) {
    return entry_of(learned_mutex, learned, node_id);
}

void SyncShared::set_learned(const std::string& node_id, std::vector<std::string> addresses) {
    std::lock_guard lock(learned_mutex);
    learned[node_id] = std::move(addresses);
}

AddressMap SyncShared::copy_learned() {
    std::lock_guard lock(learned_mutex);
    return learned;
}

// The lock is released on return, so status_of followed by set_status is not one step: of two
// callers doing so for the same computer, the later one overwrites the earlier one's fields.
PeerSyncStatus SyncShared::status_of(const std::string& node_id) {
    std::lock_guard lock(statuses_mutex);
    auto it = statuses.find(node_id);
    return it == statuses.end() ? PeerSyncStatus{} : it->second;
}

void SyncShared::set_status(const std::string& node_id, PeerSyncStatus status) {
    std::lock_guard lock(statuses_mutex);
    statuses[node_id] = std::move(status);
}

void SyncShared::remove_status(const std::string& node_id) {
    std::lock_guard lock(statuses_mutex);
    statuses.erase(node_id);
}

std::map<std::string, PeerSyncStatus> SyncShared::copy_statuses() {
    std::lock_guard lock(statuses_mutex);
    return statuses;
}

void SyncShared::note_manifest_given(const std::string& node_id, std::string time) {
    std::lock_guard lock(answered_mutex);
    manifests_given[node_id] = std::move(time);
}

// Looking and erasing happen under one lock, so a noted time is handed to one caller only. A
// second note before the take replaces the first.
std::optional<std::string> SyncShared::take_manifest_given(const std::string& node_id) {
    std::lock_guard lock(answered_mutex);
    auto it = manifests_given.find(node_id);
    if (it == manifests_given.end()) return std::nullopt;
    // Moved out before the erase, which destroys the entry `it` points to.
    std::string time = std::move(it->second);
    manifests_given.erase(it);
    return time;
}

// The copy is finished, and the lock of `previous` released, before the setter locks `fresh`, so
// the two are never held together.
void take_over_sync_shared(SyncShared& fresh, SyncShared& previous) {
    fresh.set_self_addresses(previous.copy_self_addresses());
    fresh.bound_port.store(previous.bound_port.load());
}

std::string sent_mark_key(const std::string& node_id) { return "sync.relay.sent." + node_id; }

Hello own_hello(EngineState& engine, const AppConfig& config) {
    return Hello{config.node.id, config.node.name, engine.sync_shared->copy_self_addresses(), rfc3339(now())};
}

// An absent list means that no computer was removed; it is tested first because the search
// dereferences it.
bool is_removed_peer(const SyncConfig& sync, const std::string& node_id) {
    return sync.removed && std::ranges::find(*sync.removed, node_id) != sync.removed->end();
}

// The check up front keeps an id from being listed twice, and the list is created only when there
// is something to put on it.
bool note_removed_peer(SyncConfig& sync, const std::string& node_id) {
    if (is_removed_peer(sync, node_id)) return false;
    if (!sync.removed) sync.removed.emplace();
    sync.removed->push_back(node_id);
    return true;
}

bool forget_removed_peer(SyncConfig& sync, const std::string& node_id) {
    if (!is_removed_peer(sync, node_id)) return false;
    // The check above has shown that the list exists, so it can be dereferenced.
    std::erase(*sync.removed, node_id);
    if (sync.removed->empty()) sync.removed.reset();
    return true;
}

// `engine` and `hello` are taken by value because the coroutine suspends and its caller's objects
// may be gone by then; `blocking` is a reference and must outlive the call.
asio::awaitable<void> remember_peer(std::shared_ptr<EngineState> engine, BlockingPool& blocking, Hello hello) {
    // The configuration is changed through the one settings writer; a failed save leaves the running
    // configuration as it was, so that what runs and what is saved never part.
    auto change = [hello](AppConfig& config) {
        // Tested inside the change, against the configuration being changed, not one read earlier.
        // False means there is nothing to save.
        if (hello.id == config.node.id || is_removed_peer(config.sync, hello.id)) return false;
        for (PeerConfig& peer : config.sync.peers) {
            if (peer.id != hello.id) continue;
            // A known computer with an empty or unchanged name changes nothing, so repeated Hellos
            // cause no repeated saves.
            if (hello.name.empty() || hello.name == peer.name) return false;
            peer.name = hello.name;
            return true;
        }
        // The Hello's addresses are not put into the configuration; they go to the learned ones
        // below.
        config.sync.peers.push_back(PeerConfig{hello.id, hello.name, {}});
        return true;
    };
    try {
        co_await change_engine_config(engine, blocking, std::move(change));
    } catch (const std::exception& e) {
        // The failure ends here, and the addresses are still learned below.
        spdlog::debug("remembering computer {}: {}", hello.id, e.what());
    }
    {
        auto config = co_await engine->config.read();
        // Asked again because the computer may have been removed while the change was awaited, and
        // a failed change says nothing about it. The block ends the read before the learned
        // addresses are locked.
        if (hello.id == config->node.id || is_removed_peer(config->sync, hello.id)) co_return;
    }
    engine->sync_shared->set_learned(hello.id, std::move(hello.addresses));
}

uint16_t node_api_port(const EngineState& engine) {
    // The port the listener took (a busy configured port falls back to a free one) is the one others
    // can reach; before the node listens, the configured one (kept beside the configuration).
    if (uint16_t listening = engine.sync_shared->bound_port.load(); listening != 0) return listening;
    return engine.server_settings().port;
}

}  // namespace corvane
