// The relay: a web service outside this program (`relay_url`) where computers that cannot reach each
// other directly trade addresses (book.php) and leave sealed bundles (relay.php), under the team's
// mailbox id (header x-cvn-team, relay_mailbox_id of the team key).
#pragma once
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/sync/account_mailbox.hpp"
#include "core/sync/sync_records.hpp"
#include "core/sync/sync_shared.hpp"
#include "core/sync/team_key.hpp"

namespace corvane {

struct EngineState;
struct PeerConfig;
class BlockingPool;

// The relay address without trailing slashes; none when unset, empty or only slashes.
std::optional<std::string> relay_base(const std::optional<std::string>& relay_url);

// The names of the items a relay lists (its answer to relay.php?op=list): a JSON array of texts, in
// its order. Throws Error for any other answer.
std::vector<std::string> relay_item_names(std::string_view answer);

// Publishes this computer's Hello in the book and learns each configured peer's addresses from it
// (a peer the book does not know is skipped). Throws the first failing request's Error.
boost::asio::awaitable<void> relay_address_book(std::shared_ptr<EngineState> engine, std::shared_ptr<BlockingPool> blocking,
                                                std::string base, TeamKey key, Hello own,
                                                std::vector<PeerConfig> peers);

// Takes in the bundles waiting for this computer: each is opened, its sender remembered, applied and
// then deleted. An item that does not open under the team key or is no bundle is deleted with a
// warning; one that cannot be fetched or applied (or not deleted) stays for the next cycle and the
// next item is tried. Throws when the list cannot be had, else the last item's failure, if any.
boost::asio::awaitable<void> relay_take_in(std::shared_ptr<EngineState> engine, std::shared_ptr<BlockingPool> blocking,
                                           std::string base, TeamKey key);

// After the direct exchange with `peer` failed with `direct_error`: leaves what changed since its
// sent mark, the oldest first up to kMailboxPassBudget (bundle_since), in the relay mailbox, cut by
// split_bundle into items of at most `part_budget`, and sets `status` (route, last_ok, last_error,
// waiting_large) and the sent mark as the outcome says; the mark moves only once every item is in,
// and as far as the hand-out reached. An item too large for any part is held back as the account
// mailbox holds it back (note_held_back) until the two computers meet directly. A put the relay
// refuses (any status outside 2xx but 401) or does not answer pauses the puts to that relay, on the
// account memory's clock: 30 s, doubled by each refusal after a pause up to 30 min, ended by a put
// it takes; while paused nothing is built or put and status.last_error says when the next try is.
// Never throws: failures end in status.last_error.
boost::asio::awaitable<void> relay_leave(std::shared_ptr<EngineState> engine, std::shared_ptr<BlockingPool> blocking,
                                         std::string base, TeamKey key, PeerConfig peer, std::string direct_error,
                                         PeerSyncStatus& status, uint64_t part_budget = kMailboxPartBudget);

}  // namespace corvane
