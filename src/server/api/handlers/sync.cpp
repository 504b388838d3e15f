#include "server/api/handlers/sync.hpp"

#include <algorithm>
#include <iterator>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <spdlog/spdlog.h>

#include "core/account/account_client.hpp"
#include "core/account/register.hpp"
#include "core/common/blocking.hpp"
#include "core/common/error.hpp"
#include "core/common/text.hpp"
#include "core/config/secrets.hpp"
#include "core/engine/engine.hpp"
#include "core/record/json_body.hpp"
#include "core/record/json_writer.hpp"
#include "core/record/query.hpp"
#include "core/sync/pairing.hpp"
#include "core/sync/sync_now.hpp"
#include "server/api/answers.hpp"
#include "server/api/guard.hpp"
#include "server/api/node_context.hpp"
#include "server/api/records/query_records.hpp"
#include "server/api/records/sync_records.hpp"

namespace corvane {

namespace asio = boost::asio;
using nlohmann::json;

namespace {

constexpr uint64_t kMinIntervalSecs = 10;
constexpr uint64_t kDefaultLogRows = 500;
constexpr uint64_t kMaxLogRows = 5000;
constexpr const char* kTeamKeySecret = "sync_team_key";

// The status answer is written as text, in the form the keyed JSON value's compact writer gives:
// members by name, no white space.

void append_optional_text(std::string& out, const std::optional<std::string>& text) {
    if (text) {
        rec::append_json_text(out, *text);
    } else {
        out += "null";
    }
}

void append_texts(std::string& out, const std::vector<std::string>& texts) {
    out += '[';
    for (size_t i = 0; i < texts.size(); ++i) {
        if (i) out += ',';
        rec::append_json_text(out, texts[i]);
    }
    out += ']';
}

void append_addresses_of(std::string& out, const AddressMap& map, const std::string& id) {
    auto it = map.find(id);
    if (it == map.end()) {
        out += "[]";
    } else {
        append_texts(out, it->second);
    }
}

void append_report(std::string& out, const ApplyReport& report) {
    fmt::format_to(std::back_inserter(out), R"({{"files":{},"messages":{},"sessions":{}}})", report.files,
                   report.messages, report.sessions);
}

void append_peer_status(std::string& out, const PeerSyncStatus& status) {
    out += R"({"last_attempt":)";
    append_optional_text(out, status.last_attempt);
    out += R"(,"last_error":)";
    append_optional_text(out, status.last_error);
    out += R"(,"last_ok":)";
    append_optional_text(out, status.last_ok);
    out += R"(,"name":)";
    append_optional_text(out, status.name);
    out += R"(,"pulled":)";
    append_report(out, status.pulled);
    out += R"(,"pushed":)";
    append_report(out, status.pushed);
    out += R"(,"route":)";
    append_optional_text(out, status.route);
    out += R"(,"waiting_large":)";
    out += std::to_string(status.waiting_large);
    out += '}';
}

std::string key_hex(const TeamKey& key) {
    return hex_encode(std::string_view(reinterpret_cast<const char*>(key.data()), key.size()));
}

// The sync started by a join: nobody waits for it, so a failure is only logged.
asio::awaitable<void> sync_after_join(std::shared_ptr<EngineState> engine, std::shared_ptr<BlockingPool> blocking) {
    try {
        co_await sync_now(std::move(engine), std::move(blocking));
    } catch (const std::exception& e) {
        spdlog::warn("sync after joining: {}", e.what());
    }
}

}  // namespace

json peer_status_to_json(const PeerSyncStatus& status) {
    std::string text;
    append_peer_status(text, status);
    return json::parse(text);
}

std::string sync_device_rows(const std::map<std::string, PeerSyncStatus>& statuses) {
    std::string out = "[";
    for (const auto& [id, status] : statuses) {
        if (!status.name) continue;
        if (out.size() > 1) out += ',';
        out += R"({"id":)";
        rec::append_json_text(out, id);
        out += R"(,"name":)";
        rec::append_json_text(out, *status.name);
        out += R"(,"status":)";
        append_peer_status(out, status);
        out += '}';
    }
    out += ']';
    return out;
}

std::string sync_peer_item(const PeerConfig& peer, const AddressMap& discovered, const AddressMap& reported,
                           const std::map<std::string, PeerSyncStatus>& statuses) {
    std::string out = R"({"addresses":)";
    append_texts(out, peer.addresses);
    out += R"(,"discovered":)";
    append_addresses_of(out, discovered, peer.id);
    out += R"(,"id":)";
    rec::append_json_text(out, peer.id);
    out += R"(,"name":)";
    rec::append_json_text(out, peer.name);
    out += R"(,"reported":)";
    append_addresses_of(out, reported, peer.id);
    out += R"(,"status":)";
    auto status = statuses.find(peer.id);
    append_peer_status(out, status == statuses.end() ? PeerSyncStatus{} : status->second);
    out += '}';
    return out;
}

std::string sync_status_text(const AppConfig& config, const std::optional<TeamKey>& key, bool show_secret,
                             const SyncStatusCopies& copies) {
    std::string out = R"({"devices":)";
    out += sync_device_rows(copies.statuses);
    out += R"(,"enabled":)";
    out += config.sync.enabled ? "true" : "false";
    out += R"(,"interval_secs":)";
    out += std::to_string(config.sync.interval_secs);
    out += R"(,"node":{"id":)";
    rec::append_json_text(out, config.node.id);
    out += R"(,"name":)";
    rec::append_json_text(out, config.node.name);
    out += R"(},"paired":)";
    out += key ? "true" : "false";
    out += R"(,"peers":[)";
    for (size_t i = 0; i < config.sync.peers.size(); ++i) {
        if (i) out += ',';
        out += sync_peer_item(config.sync.peers[i], copies.discovered, copies.learned, copies.statuses);
    }
    out += R"(],"relay_error":)";
    append_optional_text(out, copies.relay_note);
    out += R"(,"relay_secret":)";
    append_optional_text(out, key && show_secret ? std::optional(relay_mailbox_id(*key)) : std::nullopt);
    out += R"(,"relay_url":)";
    append_optional_text(out, config.sync.relay_url);
    out += R"(,"self_addresses":)";
    append_texts(out, copies.self_addresses);
    out += '}';
    return out;
}

bool may_handle_team_key(const http::Request& request, const SecretsKeeper& keeper) {
    if (is_local_caller(request)) return true;
    std::optional<std::string> key = presented_key(request);
    return key && accepts_key(*key, keeper.access_keys());
}

http::asio::awaitable<http::Response> get_sync_status(std::shared_ptr<NodeContext> node, http::Request& request) {
    auto engine = current_engine_state(node->handle);
    const bool show_secret = may_handle_team_key(request, engine->secrets);
    // Kept in memory and renewed by every read and write of secrets.toml: no file is read here.
    const std::optional<TeamKey> key = load_team_key(engine->secrets.team_key_secrets());

    auto config = co_await engine->config.read();
    SyncShared& shared = *engine->sync_shared;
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

http::asio::awaitable<http::Response> sync_now_route(std::shared_ptr<NodeContext> node, http::Request&) {
    auto engine = current_engine_state(node->handle);
    co_await sync_now(std::move(engine), node->blocking);
    co_return http::ok_response();
}

http::asio::awaitable<http::Response> get_sync_log(std::shared_ptr<NodeContext> node, http::Request& request) {
    auto query = read_query<SyncLogQuery>(request.query);
    const int64_t since = query.since.value_or(0);
    const auto limit = static_cast<int64_t>(std::min(query.limit.value_or(kDefaultLogRows), kMaxLogRows));
    auto engine = current_engine_state(node->handle);
    auto read = [engine, since, limit] { return engine->chat_store.sync_log_json(since, limit); };
    std::string rows = co_await run_blocking(*node->blocking, std::move(read));
    co_return http::json_text_response(std::move(rows));
}

http::asio::awaitable<http::Response> set_sync_config(std::shared_ptr<NodeContext> node, http::Request& request) {
    auto body = read_json_body<SyncConfigBody>(request.headers.get("content-type"), request.body);
    auto engine = current_engine_state(node->handle);

    if (body.node_name) {
        std::string name(trim_whitespace(*body.node_name));
        if (!name.empty()) {
            std::string node_id;
            {
                auto config = co_await engine->config.read();
                node_id = config->node.id;
            }
            std::optional<std::string> token = co_await read_account_token(engine, *node->blocking);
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
            std::string url(trim_whitespace(*body.relay_url));
            config.sync.relay_url = url.empty() ? std::nullopt : std::optional<std::string>(std::move(url));
        }
        if (body.interval_secs) config.sync.interval_secs = std::max(*body.interval_secs, kMinIntervalSecs);
        return true;
    };
    co_await change_engine_config(engine, *node->blocking, std::move(change));
    co_return http::ok_response();
}

http::asio::awaitable<http::Response> set_sync_peer(std::shared_ptr<NodeContext> node, http::Request& request) {
    auto body = read_json_body<PeerBody>(request.headers.get("content-type"), request.body);
    auto engine = current_engine_state(node->handle);
    auto change = [body, id = std::string(request.param("id"))](AppConfig& config) {
        auto& peers = config.sync.peers;
        auto peer = std::find_if(peers.begin(), peers.end(), [&](const PeerConfig& p) { return p.id == id; });
        if (peer == peers.end()) throw Error(kNoSuchPeer);
        if (body.name) peer->name = *body.name;
        if (body.addresses) {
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

http::asio::awaitable<http::Response> delete_sync_peer(std::shared_ptr<NodeContext> node, http::Request& request) {
    auto engine = current_engine_state(node->handle);
    auto change = [engine, id = std::string(request.param("id"))](AppConfig& config) {
        std::erase_if(config.sync.peers, [&](const PeerConfig& p) { return p.id == id; });
        engine->sync_shared->remove_status(id);
        return true;
    };
    co_await change_engine_config(engine, *node->blocking, std::move(change));
    co_return http::ok_response();
}

http::asio::awaitable<http::Response> make_pairing_code(std::shared_ptr<NodeContext> node, http::Request& request) {
    auto engine = current_engine_state(node->handle);

    // The effective key, made and stored first when there is none.
    auto team_key = [paths = engine->app_paths, engine] {
        std::optional<TeamKey> key = load_team_key(load_secrets_kept(paths, engine->secrets));
        if (!key) {
            change_secrets(paths, engine->secrets, [&key](Secrets& secrets) {
                if (!load_team_key(secrets)) secrets[kTeamKeySecret] = new_team_key();
                key = load_team_key(secrets);
            });
        }
        return key_hex(*key);
    };
    PairCode code;
    code.key = co_await run_blocking(*node->blocking, std::move(team_key));
    {
        auto config = co_await engine->config.read();
        code.node = own_hello(*engine, *config);
        code.relay = config->sync.relay_url;
    }
    co_return http::json_response(json{{"code", pairing_code_text(code)}});
}

http::asio::awaitable<http::Response> join_by_code(std::shared_ptr<NodeContext> node, http::Request& request) {
    auto body = read_json_body<JoinBody>(request.headers.get("content-type"), request.body);
    auto engine = current_engine_state(node->handle);
    const PairCode code = read_pairing_code(body.code);

    // A computer whose key comes from its account keeps it: a stored code key would never be used.
    auto store_key = [paths = engine->app_paths, engine, key = code.key] {
        change_secrets(paths, engine->secrets, [&key](Secrets& secrets) {
            Secrets without_code_key = secrets;
            without_code_key.erase(kTeamKeySecret);
            if (load_team_key(without_code_key)) throw Error(kJoinWithAccountKey, 400);
            secrets[kTeamKeySecret] = key;
        });
    };
    co_await run_blocking(*node->blocking, std::move(store_key));

    PeerConfig peer{code.node.id, code.node.name, {}};
    auto take_peer = [peer, relay = code.relay](AppConfig& config) {
        if (peer.id == config.node.id) throw Error(kCodeFromThisNode);
        auto& peers = config.sync.peers;
        auto known = std::find_if(peers.begin(), peers.end(), [&](const PeerConfig& p) { return p.id == peer.id; });
        if (known != peers.end())
            known->name = peer.name;
        else
            peers.push_back(peer);
        if (!config.sync.relay_url) config.sync.relay_url = relay;
        return true;
    };
    co_await change_engine_config(engine, *node->blocking, std::move(take_peer));
    engine->sync_shared->set_learned(code.node.id, code.node.addresses);

    asio::co_spawn(node->executor, sync_after_join(engine, node->blocking), asio::detached);
    co_return http::json_response(json{{"ok", true}, {"peer", peer_to_json_value(peer)}});
}

}  // namespace corvane
