// The account mailbox: when the account service lists the account's computers, a cycle takes in the
// bundles the others left for this computer (mail_list/get/del), then tries each computer directly
// and leaves what changed since its sent mark, sealed, in parts of at most 6 MiB, for one it cannot
// reach (mail_put).
#pragma once
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json_fwd.hpp>

#include "core/sync/team_key.hpp"

namespace corvane {

struct EngineState;
struct PeerConfig;
class BlockingPool;

inline constexpr uint64_t kMailboxPartBudget = 6'291'456;

// What one hand-out takes of the messages and of the files each (bundle_since's budget); the rest
// goes with the passes after it.
inline constexpr uint64_t kMailboxPassBudget = 33'554'432;

// The chat-store key of the parts of the current hand-out to a computer already in the mailbox.
std::string mailbox_parts_key(const std::string& node_id);

// The chat-store key of the items held back from a computer's mailbox as too large for a part (a
// JSON array of their names), until the two computers meet directly.
std::string mailbox_held_back_key(const std::string& node_id);

// The name of part `index` of a hand-out: the first twelve ASCII letters and digits of the own node
// id, the time in milliseconds and the index padded to three digits, joined by "-", then ".bundle".
std::string mailbox_item_name(const std::string& own_node_id, int64_t unix_ms, std::size_t index);

// A name a mailbox item may have: A-Z, a-z, 0-9, ".", "_" and "-" only (the empty name too). Items
// with any other name are neither fetched nor deleted.
bool is_mailbox_item_name(std::string_view name);

// The names of the items the account service lists (its mail_list answer): the texts of its
// "items" array, in order; an answer without one lists none.
std::vector<std::string> mail_list_names(const nlohmann::json& answer);

// The sealed bytes of an item as the account service gives it (its mail_get answer): its "data",
// base64 decoded. Throws base64_decode_checked's Error when it does not decode (an answer without
// "data" gives no bytes).
std::string mail_item_sealed(const nlohmann::json& answer);

// The chat store's key-value table on the blocking pool (the sent marks and parts keys).
boost::asio::awaitable<std::optional<std::string>> sync_kv_get(std::shared_ptr<EngineState> engine,
                                                               BlockingPool& blocking, std::string key);
boost::asio::awaitable<void> sync_kv_set(std::shared_ptr<EngineState> engine, BlockingPool& blocking,
                                         std::string key, std::string value);

// Adds the items of a hand-out to a computer that were held back as too large for a part (by
// split_bundle's names) to those kept under mailbox_held_back_key, and gives how many are kept now.
// Throws when the key-value read or write fails.
boost::asio::awaitable<std::size_t> note_held_back(std::shared_ptr<EngineState> engine, BlockingPool& blocking,
                                                   std::string node_id, std::vector<std::string> held_back);

// After a direct exchange with a computer, from either side: its sent mark becomes `mark` (a time
// taken before the exchange compared the two computers) unless it already holds a later one, and
// the items held back from its mailbox are forgotten, since the exchange carried them. A failed
// write is logged and dropped: more is sent next time, nothing is lost.
boost::asio::awaitable<void> note_direct_meeting(std::shared_ptr<EngineState> engine, BlockingPool& blocking,
                                                 std::string node_id, std::string mark);

// One pass: take-in, then hand-out to `computers` in order. Take-in: an item is deleted once applied,
// or with a warning when it can never be used (it does not open under the team key or is no bundle);
// one that cannot be fetched, decoded or applied stays, its error becomes the relay note, and the
// next item is tried. Hand-out: a computer the direct exchange cannot reach gets what changed since
// its sent mark, the oldest first up to `pass_budget` (bundle_since), in sealed parts; once every
// part is in, the sent mark moves as far as the hand-out reached. A resumed hand-out skips the parts
// already put. A part the service refuses because the mailbox is full is kept sealed: the passes
// after it put that part alone, and build nothing, until it is taken. A put the service refuses (any
// status outside 2xx but 401) or does not answer pauses the puts to that service's mailbox, on the
// account memory's clock: 30 s, doubled by each refusal after a pause up to 30 min, ended by a put it
// takes (sync_shared.hpp's PutPause); while paused nothing is built or put for any computer, the
// take-in goes on, and a computer's last_error says when the next try is. Throws when a key-value read
// or write or building a bundle fails (the remaining computers are not visited).
boost::asio::awaitable<void> sync_via_account_mailbox(std::shared_ptr<EngineState> engine,
                                                      std::shared_ptr<BlockingPool> blocking, TeamKey key,
                                                      std::vector<PeerConfig> computers, std::string own_node_id,
                                                      uint64_t pass_budget = kMailboxPassBudget);

}  // namespace corvane
