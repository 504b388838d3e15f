// What peer sync keeps in memory beside one engine state: this computer's own addresses, what is
// known of the others' addresses, the status of the latest attempt with each of them, the relay note,
// the pauses of the puts to the relay and to the account mailbox, the flag that lets one sync cycle
// run at a time and the file index's kept hashes; and the three small operations every part of sync
// uses to present this computer (own_hello, node_api_port) and to take note of another
// (remember_peer).
//
// Each member but `bound_port` has its own mutex (`file_hashes`, `tombstones` and the put pauses hold
// theirs inside), held for one copy or one replacement only: never across a request, an exchange, an
// apply or any other wait, and never two at once. Readers (the status route) see a computer's status
// whole, as before or after an attempt.
#pragma once
#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/housekeeping/tombstones.hpp"
#include "core/sync/file_index.hpp"
#include "core/sync/sync_records.hpp"

namespace corvane {

struct AppConfig;
struct SyncConfig;
struct EngineState;
class BlockingPool;

// What sync knows of one other computer.
struct PeerSyncStatus {
    std::optional<std::string> name;  // set by the account mailbox pass only
    uint64_t waiting_large = 0;       // items too large for a mailbox part, or chats and files too
                                      // large for one answer of a direct exchange
    std::optional<std::string> last_attempt;  // time texts
    std::optional<std::string> last_ok;
    std::optional<std::string> route;  // "<kind> <address>" of a direct exchange, or "mailbox"
    std::optional<std::string> last_error;
    ApplyReport pulled;
    ApplyReport pushed;

    bool operator==(const PeerSyncStatus&) const = default;
};

using AddressMap = std::map<std::string, std::vector<std::string>>;  // node id -> addresses

// The pause of the puts along one store-and-forward path (the relay, the account mailbox) after a
// put its destination refused or did not answer, timed on the account memory's clock: the first
// refusal pauses the puts to that destination for kFirstPutPause, each refusal after a pause doubles
// it up to kLongestPutPause, and a put taken ends it. A refused token (401) is left to the sign-in and
// pauses nothing. One destination is held back at a time: a refusal by another starts over.
struct PutPause {
    std::string destination;  // the relay's base, the account service's address
    std::chrono::steady_clock::time_point until{};  // on the account memory's clock
    std::chrono::seconds length{0};
    std::string refusal;  // why the last put failed

    bool operator==(const PutPause&) const = default;
};

inline constexpr std::chrono::seconds kFirstPutPause{30};
inline constexpr std::chrono::seconds kLongestPutPause{30 * 60};

// One path's pause, under its own lock, held for one look or one change only.
class KeptPutPause {
public:
    // The pause while it holds back the puts to `destination` at `at`; nothing once it has run out.
    std::optional<PutPause> holding(const std::string& destination, std::chrono::steady_clock::time_point at) const;
    // A put `destination` refused with status `answered` (0: no answer came) at `at`. Gives the
    // pause's length when it starts or grows, so that the caller warns once; nothing while it stays
    // the longest, and for a refused token.
    std::optional<std::chrono::seconds> note_refused(const std::string& destination, int answered,
                                                     std::string refusal, std::chrono::steady_clock::time_point at);
    // A put was taken: the puts go on at once.
    void note_taken();

private:
    mutable std::mutex mutex_;  // guards pause_
    std::optional<PutPause> pause_;
};

// A peer's last sync error while the puts are paused: "<direct_error>; mailbox: <refusal>; the next
// try is in <n> s", with the whole seconds left at `at`, rounded up.
std::string paused_put_text(const std::string& direct_error, const PutPause& pause,
                            std::chrono::steady_clock::time_point at);

struct SyncShared {
    // The node API's port; 0 until the node start records it. Read without a lock.
    std::atomic<uint16_t> bound_port{0};

    std::mutex self_addresses_mutex;
    std::vector<std::string> self_addresses;  // "10.0.0.5:7788", "[2001:db8::1]:7788"

    std::mutex relay_note_mutex;
    std::optional<std::string> relay_note;  // shown as relay_error

    KeptPutPause relay_pause;    // the puts to the relay (core/sync/relay.hpp)
    KeptPutPause mailbox_pause;  // the puts to the account mailbox (core/sync/account_mailbox.hpp)

    std::mutex discovered_mutex;
    AddressMap discovered;  // found on the local network (mDNS)

    std::mutex learned_mutex;
    AddressMap learned;  // announced in a Hello, the relay's book, the account's list, a pairing code

    std::mutex statuses_mutex;
    std::map<std::string, PeerSyncStatus> statuses;

    std::mutex answered_mutex;
    // The computers whose exchange this one answers: when it began building the manifest it gave them.
    std::map<std::string, std::string> manifests_given;

    std::mutex running_mutex;  // guards running and again
    bool running = false;  // a sync cycle is running (sync_now)
    bool again = false;    // a sync was asked for while a cycle ran; the running sync_now takes it

    FileHashCache file_hashes;  // what the file index keeps between walks (it holds its own lock)
    KeptTombstones tombstones;  // the tombstones' active list, for the sync and the trash list (locks inside)

    // Copies and replacements, each under its member's lock.
    std::vector<std::string> copy_self_addresses();
    void set_self_addresses(std::vector<std::string> addresses);
    std::optional<std::string> copy_relay_note();
    void set_relay_note(std::optional<std::string> note);
    std::vector<std::string> discovered_for(const std::string& node_id);
    void set_discovered(const std::string& node_id, std::vector<std::string> addresses);
    AddressMap copy_discovered();
    std::vector<std::string> learned_for(const std::string& node_id);
    void set_learned(const std::string& node_id, std::vector<std::string> addresses);
    AddressMap copy_learned();
    // The computer's status, or a fresh one (every text absent, counts 0).
    PeerSyncStatus status_of(const std::string& node_id);
    void set_status(const std::string& node_id, PeerSyncStatus status);
    void remove_status(const std::string& node_id);
    std::map<std::string, PeerSyncStatus> copy_statuses();
    void note_manifest_given(const std::string& node_id, std::string time);
    // The time noted for that computer, taken out; nothing when none was noted since.
    std::optional<std::string> take_manifest_given(const std::string& node_id);
};

// A new engine state that replaces `previous` (an account switch) takes over its bound port and a
// copy of its own addresses; everything else starts empty.
void take_over_sync_shared(SyncShared& fresh, SyncShared& previous);

// The sent mark: the chat-store key "sync.relay.sent.<node id>", the time text up to which this
// computer's changes have reached that computer; a missing one counts as kNoSentMark.
std::string sent_mark_key(const std::string& node_id);
inline constexpr const char* kNoSentMark = "1970-01-01T00:00:00Z";

// This computer's Hello: id and name of the configuration's node, a copy of self_addresses, ts now.
// The caller holds the configuration (the read side of the engine state's lock).
Hello own_hello(EngineState& engine, const AppConfig& config);

// The text a removed computer's calls are refused with (403).
inline constexpr const char* kRemovedComputer = "This computer was removed from the computers that sync with it.";

// Whether the computer was removed from this computer's paired ones (sync.removed) and not paired again.
bool is_removed_peer(const SyncConfig& sync, const std::string& node_id);
// Puts the computer on sync.removed; false when it was there.
bool note_removed_peer(SyncConfig& sync, const std::string& node_id);
// Takes the computer off sync.removed (left out once empty); false when it was not there.
bool forget_removed_peer(SyncConfig& sync, const std::string& node_id);

// Takes note of a computer that presented `hello`: under the configuration's write side, a computer
// that is not this one and not removed (is_removed_peer) becomes a configured peer (or takes the
// Hello's non-empty new name); config.toml is saved on `blocking` when that changed anything, and a
// failed save is dropped (the running configuration keeps the change). Then its learned addresses
// become the Hello's, also when empty; a removed computer's are not taken. Never throws.
boost::asio::awaitable<void> remember_peer(std::shared_ptr<EngineState> engine, BlockingPool& blocking, Hello hello);

// The port the node API listens on: bound_port once recorded, else the configured server port (7788
// without a server section). Never fails.
uint16_t node_api_port(const EngineState& engine);

}  // namespace corvane
