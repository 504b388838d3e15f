/*
 * Shows the sync state as JSON and changes the sync settings, the paired computers and the stored
 * pairing key. Reads build their answer from copies of the shared sync state and a config guard;
 * writes pass a callback to change_engine_config or change_secrets. Pairing has two halves:
 * make_pairing_code packs the team key, this computer's hello and its relay into a code, and
 * join_by_code stores the key, then the peer, then starts a sync. Removing the last peer takes the
 * stored pairing key away again.
 */
#include "server/api/handlers/sync.hpp"

#include <algorithm>
#include <tuple>
#include <utility>

#include <nlohmann/json.hpp>

#include "core/account/service/account_client.hpp"
#include "core/account/service/register.hpp"
#include "core/common/blocking.hpp"
#include "core/common/error.hpp"
#include "core/common/text.hpp"
#include "core/config/secrets.hpp"
#include "core/state/state.hpp"
#include "core/record/json_body.hpp"
#include "core/record/query.hpp"
#include "core/sync/pairing.hpp"
#include "core/sync/sync_now.hpp"
#include "core/sync/sync_shared.hpp"
#include "server/api/answers.hpp"
#include "server/api/guard.hpp"
#include "server/api/handlers/route_tables.hpp"
#include "server/api/node_context.hpp"
#include "server/api/node_routes.hpp"
#include "server/api/records/query_records.hpp"
#include "server/api/records/sync_records.hpp"

namespace corvane {

using nlohmann::json;

namespace {

// The floor for a configured interval: a request for 3 seconds is stored as 10.
constexpr uint64_t kMinIntervalSecs = 10;
constexpr uint64_t kDefaultLogRows = 500;
constexpr uint64_t kMaxLogRows = 5000;
// The secrets entry that pairing writes. load_team_key can also find a key without it, namely the
// account's, and join_by_code relies on that difference.
constexpr const char* kTeamKeySecret = "sync_team_key";

SyncCountsEntry counts_entry(const ApplyReport& report) {
    return {report.files, report.messages, report.sessions};
}

// The values fill the entry by position, so their order here must follow the order of its members.
PeerStatusEntry peer_status_entry(const PeerSyncStatus& status) {
    return {status.last_attempt,         status.last_error,          status.last_ok,
            status.name,                 counts_entry(status.pulled), counts_entry(status.pushed),
            status.route,                status.waiting_large};
}

// An id the map does not know gives an empty list, not an error, so a peer nobody has located yet
// still gets its row.
std::vector<std::string> addresses_of(const AddressMap& map, const std::string& id) {
    auto it = map.find(id);
    return it == map.end() ? std::vector<std::string>{} : it->second;
}

// The map's own order puts the rows in id order. A status without a name is skipped here, but
// still shows under its configured peer, because peer_entry looks it up by id alone.
std::vector<SyncDeviceEntry> device_entries(const std::map<std::string, PeerSyncStatus>& statuses) {
    std::vector<SyncDeviceEntry> out;
    for (const auto& [id, status] : statuses)
        if (status.name) out.push_back({id, *status.name, peer_status_entry(status)});
    return out;
}

// Joins the configured peer with three maps keyed by its id. A peer with no status yet gets a
// default-constructed one, so the entry always has the same shape.
SyncPeerEntry peer_entry(const PeerConfig& peer, const AddressMap& discovered, const AddressMap& reported,
                         const std::map<std::string, PeerSyncStatus>& statuses) {
    auto status = statuses.find(peer.id);
    return {peer.addresses,
            addresses_of(discovered, peer.id),
            peer.id,
            peer.name,
            addresses_of(reported, peer.id),
            peer_status_entry(status == statuses.end() ? PeerSyncStatus{} : status->second)};
}

// The size is passed along with the pointer, so a zero byte inside the key does not cut the text
// short.
std::string key_hex(const TeamKey& key) {
    return hex_encode(std::string_view(reinterpret_cast<const char*>(key.data()), key.size()));
}

}  // namespace

// Written as text and parsed back, so this value cannot drift from the form the status text uses.
json peer_status_to_json(const PeerSyncStatus& status) {
    return json::parse(sync_json_text(peer_status_entry(status)));
}

std::string sync_device_rows(const std::map<std::string, PeerSyncStatus>& statuses) {
    return sync_json_text(device_entries(statuses));
}

std::string sync_peer_item(const PeerConfig& peer, const AddressMap& discovered, const AddressMap& reported,
                           const std::map<std::string, PeerSyncStatus>& statuses) {
    return sync_json_text(peer_entry(peer, discovered, reported, statuses));
}

// Works only from its arguments and takes no lock, so the caller must keep the config guard for as
// long as this runs.
std::string sync_status_text(const AppConfig& config, const std::optional<TeamKey>& key, bool show_secret,
                             const SyncStatusCopies& copies) {
    SyncStatusAnswer answer;
    answer.devices = device_entries(copies.statuses);
    answer.enabled = config.sync.enabled;
    answer.interval_secs = config.sync.interval_secs;
    answer.node = {config.node.id, config.node.name};
    answer.paired = key.has_value();
    answer.peers.reserve(config.sync.peers.size());
    for (const PeerConfig& peer : config.sync.peers)
        answer.peers.push_back(peer_entry(peer, copies.discovered, copies.learned, copies.statuses));
    answer.relay_error = copies.relay_note;
    // `paired` above is set for every caller, while the mailbox id needs both a key and the
    // permission: a remote caller without an access key still learns that the computer is paired,
    // but not the id.
    if (key && show_secret) answer.relay_secret = relay_mailbox_id(*key);
    answer.relay_url = config.sync.relay_url;
    answer.self_addresses = copies.self_addresses;
    return sync_json_text(answer);
}

// A local caller passes without any key. Anyone else must present one that matches the access keys
// held at this moment; presenting none is a refusal.
bool may_handle_team_key(const http::Request& request, const SecretsKeeper& keeper) {
    if (is_local_caller(request)) return true;
    std::optional<std::string> key = presented_key(request);
    return key && accepts_key(*key, keeper.access_keys());
}

http::Answer get_sync_status(std::shared_ptr<NodeContext>, std::shared_ptr<EngineState> engine,
                             http::Request& request) {
    const bool show_secret = may_handle_team_key(request, engine->secrets);
    // Kept in memory and renewed by every read and write of secrets.toml: no file is read here.
    const std::optional<TeamKey> key = load_team_key(engine->secrets.team_key_secrets());

    // Held until release() below, because sync_status_text reads the config by reference.
    auto config = co_await engine->config.read();
    SyncShared& shared = *engine->sync_shared;
    // Each copy is taken separately, so together they are no single snapshot: a status may change
    // between the first copy and the last.
    SyncStatusCopies copies;
    copies.statuses = shared.copy_statuses();
    copies.discovered = shared.copy_discovered();
    copies.learned = shared.copy_learned();
    copies.relay_note = shared.copy_relay_note();
    copies.self_addresses = shared.copy_self_addresses();
    std::string answer = sync_status_text(*config, key, show_secret, copies);
    config.release();
    co_return http::json_text_response(std::move(answer));
}

// The answer waits for the awaited cycle. `engine` is moved into the call, so nothing after it may
// use the pointer.
http::Answer sync_now_route(std::shared_ptr<NodeContext> node, std::shared_ptr<EngineState> engine, http::Request&) {
    // The cycle is the state's work: a restore or an account switch stops it and waits for it.
    co_await sync_now_waited(std::move(engine), node->blocking, node->executor);
    co_return http::ok_response();
}

http::Answer get_sync_log(std::shared_ptr<NodeContext> node, std::shared_ptr<EngineState> engine,
                          http::Request& request) {
    auto query = read_query<SyncLogQuery>(request.query);
    const int64_t since = query.since.value_or(0);
    // The cap is applied while the number is still unsigned, so a huge limit cannot turn negative
    // in the cast: no limit gives 500 rows, 200 gives 200, and 18446744073709551615 gives 5000.
    const auto limit = static_cast<int64_t>(std::min(query.limit.value_or(kDefaultLogRows), kMaxLogRows));
    // The job holds its own `engine` pointer, which keeps the chat store alive while the query
    // runs.
    auto read = [engine, since, limit] { return engine->chat_store.sync_log_json(since, limit); };
    std::string rows = co_await run_blocking(*node->blocking, std::move(read));
    co_return http::json_text_response(std::move(rows));
}

// Absent fields leave their settings alone, and a blank name counts as absent. The name is handled
// first, in a step of its own: if that throws, the other settings have not been touched.
http::Answer set_sync_config(std::shared_ptr<NodeContext> node, std::shared_ptr<EngineState> engine,
                             SyncConfigBody body, http::Request&) {

    if (body.node_name) {
        std::string name(trim_whitespace(*body.node_name));
        if (!name.empty()) {
            std::string node_id;
            {
                // Only the id is copied out, so the guard is gone before the token is read and the
                // account service is called.
                auto config = co_await engine->config.read();
                node_id = config->node.id;
            }
            std::optional<std::string> token = co_await read_account_token(engine, *node->blocking);
            // Only the token's presence matters here: it decides whether the account has to hear
            // of the new name or a local change is enough.
            if (token) {
                // The account service renames the device; rename_device also saves the name here.
                co_await rename_device(engine, node->blocking, std::move(node_id), std::move(name));
            } else {
                auto rename = [name](AppConfig& config) {
                    config.node.name = name;
                    return true;
                };
                co_await change_engine_config(engine, *node->blocking, std::move(rename));
            }
        }
    }

    auto change = [body](AppConfig& config) {
        if (body.enabled) config.sync.enabled = *body.enabled;
        if (body.relay_url) {
            // An address of blanks only clears the relay, while a missing field keeps the present
            // one.
            std::string url(trim_whitespace(*body.relay_url));
            config.sync.relay_url = url.empty() ? std::nullopt : std::optional<std::string>(std::move(url));
        }
        if (body.interval_secs) config.sync.interval_secs = std::max(*body.interval_secs, kMinIntervalSecs);
        return true;
    };
    co_await change_engine_config(engine, *node->blocking, std::move(change));
    co_return http::ok_response();
}

http::Answer set_sync_peer(std::shared_ptr<NodeContext> node, std::shared_ptr<EngineState> engine, PeerBody body,
                           http::Request& request) {
    // The id is copied into the callback, which therefore does not depend on the request's own
    // storage.
    auto change = [body, id = std::string(request.param("id"))](AppConfig& config) {
        auto& peers = config.sync.peers;
        auto peer = std::find_if(peers.begin(), peers.end(), [&](const PeerConfig& p) { return p.id == id; });
        // Thrown before any field is altered, so an unknown id changes nothing.
        if (peer == peers.end()) throw Error(kNoSuchPeer);
        if (body.name) peer->name = *body.name;
        if (body.addresses) {
            // The given list replaces the old one instead of adding to it: [" a ", ""] leaves just
            // "a", and an empty list removes every address.
            peer->addresses.clear();
            for (const std::string& address : *body.addresses) {
                std::string_view trimmed = trim_whitespace(address);
                if (!trimmed.empty()) peer->addresses.emplace_back(trimmed);
            }
        }
        return true;
    };
    co_await change_engine_config(engine, *node->blocking, std::move(change));
    co_return http::ok_response();
}

http::Answer delete_sync_peer(std::shared_ptr<NodeContext> node, std::shared_ptr<EngineState> engine,
                              http::Request& request) {
    // The removed computer still holds the team key: its calls are refused from now on, until it is
    // paired again by a code.
    auto none_left = std::make_shared<bool>(false);
    // The callback's result says whether a peer was removed. `none_left` is shared, so the handler
    // can read after the await what the callback found. An unknown id does not raise kNoSuchPeer,
    // unlike in set_sync_peer.
    auto change = [engine, none_left, id = std::string(request.param("id"))](AppConfig& config) {
        const bool removed = std::erase_if(config.sync.peers, [&](const PeerConfig& p) { return p.id == id; }) > 0;
        engine->sync_shared->remove_status(id);
        // Set only on a real removal: deleting an unknown id while the peer list is already empty
        // must not drop the pairing key.
        if (removed) {
            note_removed_peer(config.sync, id);
            *none_left = config.sync.peers.empty();
        }
        return removed;
    };
    co_await change_engine_config(engine, *node->blocking, std::move(change));
    // The key goes only after the config change has come through; an exception there leaves the
    // key in place.
    if (!*none_left) co_return http::ok_response();

    // With no paired computer left, the paired key goes with it: the next pairing code carries a new
    // one, which no removed computer holds.
    auto drop_key = [paths = engine->app_paths, engine] {
        // Erases just the pairing entry; a key that comes from the account is not affected.
        change_secrets(paths, engine->secrets, [](Secrets& secrets) { secrets.erase(kTeamKeySecret); });
    };
    co_await run_blocking(*node->blocking, std::move(drop_key));
    co_return http::ok_response();
}

http::Answer make_pairing_code(std::shared_ptr<NodeContext> node, std::shared_ptr<EngineState> engine, http::Request&) {

    // The effective key, made and stored first when there is none.
    auto team_key = [paths = engine->app_paths, engine] {
        // The usual case: a key exists already and the secrets are not written.
        std::optional<TeamKey> key = load_team_key(load_secrets_kept(paths, engine->secrets));
        bool made = false;
        if (!key) {
            change_secrets(paths, engine->secrets, [&key, &made](Secrets& secrets) {
                // Looked up again inside the change, because another request may have stored a key
                // since the first look. That key is then used, and `made` stays false.
                if (!load_team_key(secrets)) {
                    secrets[kTeamKeySecret] = new_team_key();
                    made = true;
                }
                // Reads back whichever key is now stored, old or new; the dereference below relies
                // on this having filled `key`.
                key = load_team_key(secrets);
            });
        }
        return std::pair(key_hex(*key), made);
    };
    PairCode code;
    bool made = false;
    std::tie(code.key, made) = co_await run_blocking(*node->blocking, std::move(team_key));
    if (made) {
        // No computer removed before holds a key made now: none is refused by its id any more.
        auto forget_removed = [](AppConfig& config) {
            if (!config.sync.removed) return false;
            config.sync.removed.reset();
            return true;
        };
        co_await change_engine_config(engine, *node->blocking, std::move(forget_removed));
    }
    {
        // The hello and the relay come from one guard, so the code describes a single state of the
        // config.
        auto config = co_await engine->config.read();
        code.node = own_hello(*engine, *config);
        code.relay = config->sync.relay_url;
    }
    co_return http::json_response(json{{"code", pairing_code_text(code)}});
}

http::Answer join_by_code(std::shared_ptr<NodeContext> node, std::shared_ptr<EngineState> engine, JoinBody body,
                          http::Request&) {
    // Read before anything is stored, so an exception here leaves secrets and settings as they
    // were.
    const PairCode code = read_pairing_code(body.code);

    // A computer whose key comes from its account keeps it: a stored code key would never be used.
    auto store_key = [paths = engine->app_paths, engine, key = code.key] {
        change_secrets(paths, engine->secrets, [&key](Secrets& secrets) {
            // Tried on a copy: if a team key is still found without the pairing entry, it comes
            // from the account and the code is refused. An earlier pairing key does not count, and
            // is replaced by the code's.
            Secrets without_code_key = secrets;
            without_code_key.erase(kTeamKeySecret);
            if (load_team_key(without_code_key)) throw Error(kJoinWithAccountKey, 400);
            secrets[kTeamKeySecret] = key;
        });
    };
    co_await run_blocking(*node->blocking, std::move(store_key));

    // Saved without addresses: those in the code go to the shared sync state further down, not
    // into the settings.
    PeerConfig peer{code.node.id, code.node.name, {}};
    auto take_peer = [peer, relay = code.relay](AppConfig& config) {
        if (peer.id == config.node.id) throw Error(kCodeFromThisNode);
        // Lifts the note that delete_sync_peer left, or a computer paired again would still be
        // refused by its id.
        forget_removed_peer(config.sync, peer.id);
        auto& peers = config.sync.peers;
        auto known = std::find_if(peers.begin(), peers.end(), [&](const PeerConfig& p) { return p.id == peer.id; });
        // Joining twice makes no duplicate: a known peer keeps its place and its configured
        // addresses, and only its name is renewed.
        if (known != peers.end())
            known->name = peer.name;
        else
            peers.push_back(peer);
        // The code's relay fills a gap only; a relay already set on this computer stays.
        if (!config.sync.relay_url) config.sync.relay_url = relay;
        return true;
    };
    co_await change_engine_config(engine, *node->blocking, std::move(take_peer));
    engine->sync_shared->set_learned(code.node.id, code.node.addresses);

    // Started but not awaited, so the answer does not report how this first sync went.
    start_join_sync(engine, node->blocking, node->executor);
    co_return http::json_response(json{{"ok", true}, {"peer", peer_to_json_value(peer)}});
}

// The routes of this area.
void add_sync_routes(NodeRoutes& routes) {
    routes.get("/api/sync/status", get_sync_status);
    routes.post("/api/sync/now", sync_now_route, fails_400);
    routes.get("/api/sync/log", get_sync_log, fails_400);
    routes.post<SyncConfigBody>("/api/sync/config", set_sync_config, fails_400);
    routes.put<PeerBody>("/api/sync/peers/:id", set_sync_peer, fails_400);
    routes.del("/api/sync/peers/:id", delete_sync_peer, fails_400);
    // The team key is handed out and taken on this computer, or by a holder of an access key.
    const http::RouteOptions pairing = fails_400.callers_only(
        [node = routes.node()](const http::Request& request) {
            // The engine state is looked up for each request, so the check uses the access keys of
            // the current engine, not of the one present when the routes were added.
            return may_handle_team_key(request, current_engine_state(node->handle)->secrets);
        },
        kPairingHere);
    routes.post("/api/sync/pair", make_pairing_code, pairing);
    routes.post<JoinBody>("/api/sync/join", join_by_code, pairing);
}

}  // namespace corvane
