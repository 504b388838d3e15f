// The cloud model services shared by the computers of one account. services.json of the account
// folder (core/team/services.hpp) is the carrier that peer sync moves between the computers; this
// module does its two local halves:
// - publishing writes this computer's shareable providers into services.json, each API key sealed
//   under the account's wrap key, so only a computer that knows the account password opens it;
// - taking in applies services.json's entries to config.toml and secrets.toml.
// Nothing here calls the account service. A computer without a wrap key (signed out or locked)
// neither publishes nor takes in, and reads or writes nothing.
//
// A key taken in is stored as "<id>_api_key" and the config taken in names that secret, whatever
// name the publishing computer used; an entry whose id is not lower-case letters, digits and "-"
// (starting with a letter or digit) is skipped with a warning, so an incoming entry can never write
// a reserved secret (the account's keys, the node API's access keys); so is one whose key name is a
// fixed one of the settings (is_fixed_secret_name: "stt" would write "stt_api_key").
#pragma once
#include <cstdint>
#include <limits>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

namespace corvane {

struct AppPaths;
struct EngineState;
struct ProviderConfig;
class BlockingPool;

// Whether a provider id may be taken in from another computer: ^[a-z0-9][a-z0-9-]*$.
bool is_takeable_service_id(std::string_view id);

// Brings the shareable providers among `providers` into services.json (see the module comment): an
// entry already holding the same settings, not removed, with a seal that opens to the same key stays
// as it is, `changed` included; any other is written anew (a new seal, `changed` now). Saves and
// raises the change stamp only when an entry was written, and answers whether it did. Answers false
// and reads nothing more without a wrap key. An entry removed at or after `providers_read_at` (ms
// since 1970-01-01 00:00 UTC, when `providers` was read) stays removed: the provider was deleted
// after that reading. The file is read, changed and saved in one turn (change_services). Throws the
// secret store's, services.json's read error, the seal's or the save's error; nothing is saved then.
// Blocking.
bool share_cloud_services(const AppPaths& paths, const std::map<std::string, ProviderConfig>& providers,
                          int64_t providers_read_at = std::numeric_limits<int64_t>::max());

// share_cloud_services on the engine's configured providers (copied under the configuration's
// read lock, with the time of that copy), on `blocking`. Answers whether services.json was saved;
// throws as it does.
boost::asio::awaitable<bool> publish_shared_services(std::shared_ptr<EngineState> engine,
                                                     std::shared_ptr<BlockingPool> blocking);

// Applies services.json to the configuration and secrets.toml under the settings writer: removed
// entries drop a shareable local provider and its secret; others whose key opens with the wrap key
// (or that carry none) put their key and settings in place, replacing any local provider of that id.
// A seal that does not open skips its entry with a warning. Secrets are saved before config.toml.
// Answers whether anything was saved. The running providers are not rebuilt: a caller given true
// runs reload_engine_settings. Throws the first failing read or save (secrets already saved stay).
boost::asio::awaitable<bool> merge_shared_services(std::shared_ptr<EngineState> engine,
                                                   std::shared_ptr<BlockingPool> blocking);

// Background task: merge_shared_services, reload_engine_settings when it saved anything, then
// publish_shared_services whatever those gave. Every failure is dropped silently. Never throws.
boost::asio::awaitable<void> exchange_shared_services(std::shared_ptr<EngineState> engine,
                                                      std::shared_ptr<BlockingPool> blocking);

// Background task: publish_shared_services; a failure is logged at warn ("publishing this
// computer's cloud services: <error>"), a save at info. Never throws.
boost::asio::awaitable<void> publish_cloud_services(std::shared_ptr<EngineState> engine,
                                                    std::shared_ptr<BlockingPool> blocking);

// Start one task of the kind above on `executor`, one of the engine state's background tasks, and do
// not wait for it.
void start_exchange_shared_services(std::shared_ptr<EngineState> engine, std::shared_ptr<BlockingPool> blocking,
                                    boost::asio::any_io_executor executor);
void start_publish_cloud_services(std::shared_ptr<EngineState> engine, std::shared_ptr<BlockingPool> blocking,
                                  boost::asio::any_io_executor executor);

}  // namespace corvane
