// The request bodies of the sync settings and pairing routes, and the status route's answer. Each
// body reads with read_json_body<R>() (record/json_body.hpp); a member that is none leaves its
// setting as it is.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace corvane {

// POST /api/sync/config
struct SyncConfigBody {
    std::optional<bool> enabled;
    std::optional<std::string> relay_url;   // trimmed; blank removes the relay address
    std::optional<uint64_t> interval_secs;  // below 10 stored as 10
    std::optional<std::string> node_name;   // trimmed; blank leaves the name
    bool operator==(const SyncConfigBody&) const = default;
};

// PUT /api/sync/peers/:id
struct PeerBody {
    std::optional<std::string> name;                    // stored as given
    std::optional<std::vector<std::string>> addresses;  // each trimmed, blank ones left out
    bool operator==(const PeerBody&) const = default;
};

// POST /api/sync/join
struct JoinBody {
    std::string code;  // required: the other computer's pairing code, white space around it ignored
    bool operator==(const JoinBody&) const = default;
};

// GET /api/sync/status. Every answer record here keeps its members sorted by name, as the answer
// was always written; an absent text is null.

// What one exchange moved.
struct SyncCountsEntry {
    uint64_t files = 0;
    uint64_t messages = 0;
    uint64_t sessions = 0;
    bool operator==(const SyncCountsEntry&) const = default;
};

// A computer's sync status.
struct PeerStatusEntry {
    std::optional<std::string> last_attempt;
    std::optional<std::string> last_error;
    std::optional<std::string> last_ok;
    std::optional<std::string> name;
    SyncCountsEntry pulled;
    SyncCountsEntry pushed;
    std::optional<std::string> route;
    uint64_t waiting_large = 0;
    bool operator==(const PeerStatusEntry&) const = default;
};

// One of the account's computers.
struct SyncDeviceEntry {
    std::string id;
    std::string name;
    PeerStatusEntry status;
    bool operator==(const SyncDeviceEntry&) const = default;
};

// One configured peer with the addresses found on the network and reported for it.
struct SyncPeerEntry {
    std::vector<std::string> addresses;
    std::vector<std::string> discovered;
    std::string id;
    std::string name;
    std::vector<std::string> reported;
    PeerStatusEntry status;
    bool operator==(const SyncPeerEntry&) const = default;
};

struct SyncNodeEntry {
    std::string id;
    std::string name;
    bool operator==(const SyncNodeEntry&) const = default;
};

struct SyncStatusAnswer {
    std::vector<SyncDeviceEntry> devices;
    bool enabled = false;
    uint64_t interval_secs = 0;
    SyncNodeEntry node;
    bool paired = false;
    std::vector<SyncPeerEntry> peers;
    std::optional<std::string> relay_error;
    std::optional<std::string> relay_secret;
    std::optional<std::string> relay_url;
    std::vector<std::string> self_addresses;
    bool operator==(const SyncStatusAnswer&) const = default;
};

// Compact JSON text of each, invalid UTF-8 in its texts replaced.
std::string sync_json_text(const PeerStatusEntry& status);
std::string sync_json_text(const std::vector<SyncDeviceEntry>& devices);
std::string sync_json_text(const SyncPeerEntry& peer);
std::string sync_json_text(const SyncStatusAnswer& answer);

}  // namespace corvane
