// The sync routes the web page drives: the status (GET /api/sync/status), a sync now (POST
// /api/sync/now), the sync log (GET /api/sync/log), the settings (POST /api/sync/config, PUT and DELETE
// /api/sync/peers/:id) and pairing by code (POST /api/sync/pair, POST /api/sync/join).
//
// Settings change through change_engine_config and secrets through change_secrets; nothing here
// blocks an io thread. The team key leaves this computer only to a caller on it or one presenting an
// access key: pairing routes refuse anyone else with 403 kPairingHere, and the status shows them no
// relay mailbox id.
#pragma once
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "core/sync/sync_shared.hpp"
#include "core/sync/team_key.hpp"
#include "server/api/http.hpp"

namespace corvane {

struct NodeContext;
struct EngineState;
struct JoinBody;
struct PeerBody;
struct SyncConfigBody;
struct AppConfig;
struct PeerConfig;
class SecretsKeeper;

inline constexpr const char* kPairingHere = "Pairing is done on the computer itself or with an access key.";
inline constexpr const char* kJoinWithAccountKey =
    "this computer syncs with its account's key; pairing codes are for computers that are not signed in";
inline constexpr const char* kCodeFromThisNode = "that code is from this node";
inline constexpr const char* kNoSuchPeer = "no such peer";

// A computer's sync status as the status route shows it (members sorted by name).
nlohmann::json peer_status_to_json(const PeerSyncStatus& status);

// The status answer's `devices`, as compact JSON text: an array with one {"id", "name", "status"} for
// each computer of `statuses` that has a name (the account's computers), in id order.
std::string sync_device_rows(const std::map<std::string, PeerSyncStatus>& statuses);

// One element of the status answer's `peers`, as compact JSON text: {"addresses", "discovered", "id",
// "name", "reported", "status"}, the addresses found on the network and reported for the peer's id
// (empty arrays when there are none) and its status (the empty status when there is none).
std::string sync_peer_item(const PeerConfig& peer, const AddressMap& discovered, const AddressMap& reported,
                           const std::map<std::string, PeerSyncStatus>& statuses);

// What the status route reads of the shared sync state, each copied under its own lock.
struct SyncStatusCopies {
    std::map<std::string, PeerSyncStatus> statuses;
    AddressMap discovered;
    AddressMap learned;
    std::optional<std::string> relay_note;
    std::vector<std::string> self_addresses;
};

// The status answer's JSON text (members sorted by name, compact): settings and this computer as
// configured, `paired` when there is a team key, `relay_secret` the relay mailbox id when there is
// one and `show_secret`, the configured peers in their order, the computers with a name (the
// account's) by id.
std::string sync_status_text(const AppConfig& config, const std::optional<TeamKey>& key, bool show_secret,
                             const SyncStatusCopies& copies);

// Whether the caller may see or set the team key: a caller on this computer, or one presenting one
// of the access keys kept.
bool may_handle_team_key(const http::Request& request, const SecretsKeeper& keeper);

http::Answer get_sync_status(std::shared_ptr<NodeContext> node, std::shared_ptr<EngineState> engine,
                             http::Request& request);
http::Answer sync_now_route(std::shared_ptr<NodeContext> node, std::shared_ptr<EngineState> engine,
                            http::Request& request);
http::Answer get_sync_log(std::shared_ptr<NodeContext> node, std::shared_ptr<EngineState> engine,
                          http::Request& request);
http::Answer set_sync_config(std::shared_ptr<NodeContext> node, std::shared_ptr<EngineState> engine,
                             SyncConfigBody body, http::Request& request);
http::Answer set_sync_peer(std::shared_ptr<NodeContext> node, std::shared_ptr<EngineState> engine, PeerBody body,
                           http::Request& request);
http::Answer delete_sync_peer(std::shared_ptr<NodeContext> node, std::shared_ptr<EngineState> engine,
                              http::Request& request);
http::Answer make_pairing_code(std::shared_ptr<NodeContext> node, std::shared_ptr<EngineState> engine,
                               http::Request& request);
http::Answer join_by_code(std::shared_ptr<NodeContext> node, std::shared_ptr<EngineState> engine, JoinBody body,
                          http::Request& request);

}  // namespace corvane
