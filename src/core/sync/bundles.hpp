// Bundles: the unit of change between the computers of an account. What this computer holds
// (own_manifest), what a peer asked for (bundle_for_pull), everything changed after a time for a
// computer that cannot be reached (bundle_since), taking a received bundle in (apply_bundle), and
// cutting a bundle into parts for the mailbox or a push (split_bundle). File work runs on the
// blocking pool.
#pragma once
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/sync/sync_records.hpp"

namespace corvane {

struct EngineState;
class BlockingPool;

// node: a fresh own Hello; files: file_index; sessions and tombstones from the chat store. Throws the
// failing step's Error.
boost::asio::awaitable<Manifest> own_manifest(std::shared_ptr<EngineState> engine, std::shared_ptr<BlockingPool> blocking);

// The files (read_bundle_files), chat rows and messages the request names, every chat tombstone, and
// a fresh own Hello as `from`. A file that cannot be carried is absent, and so is every file of a
// deleted chat; throws for a store failure.
boost::asio::awaitable<Bundle> bundle_for_pull(std::shared_ptr<EngineState> engine,
                                               std::shared_ptr<BlockingPool> blocking, PullRequest request);

// What bundle_since gives.
struct BundleSince {
    Bundle bundle;
    // When the budget cut the bundle short: a time such that every change stamped up to it is in the
    // bundle and no message or file stamped after it is (the next sent mark). None when the bundle
    // holds everything after `since`.
    std::optional<std::string> reached;
};

// What changed after `since` (a time text; unreadable or empty means from the beginning): files
// whose mtime is later, chat rows, messages and tombstones whose times sort after it. The files
// and the messages are taken oldest first, each up to about `budget` bytes (a file by its base64
// size; the last time taken is taken whole, so a single large file or a run of messages of one time
// may go past it); what is left goes from `reached` next time. Chat rows and tombstones always come
// whole.
boost::asio::awaitable<BundleSince> bundle_since(std::shared_ptr<EngineState> engine,
                                                 std::shared_ptr<BlockingPool> blocking, std::string since,
                                                 uint64_t budget);

// Files (apply_bundle_files; none of a chat deleted here or by the bundle's tombstones), then chats,
// messages and tombstones, then shared services when services.json came; raises the change stamp and logs one line when anything came in. Throws the
// file job's or the store's Error (a failed file job applies no chat of the bundle).
boost::asio::awaitable<ApplyReport> apply_bundle(std::shared_ptr<EngineState> engine,
                                                 std::shared_ptr<BlockingPool> blocking, Bundle bundle);

// Parts within `budget` bytes each, all carrying the bundle's `from`, and the items left out because
// each alone is larger, by name (a file by its path, "chat <id>", "message <id>"). An item is
// measured as its compact JSON (a chat or a message: its JSON + 16; a file: path + content_b64 + 64;
// the whole tombstone list: its JSON + 16). The tombstones go whole into the first part; then the
// files outside "sessions/", then chats and messages, then the files under "sessions/", each group
// starting a part of its own, first fit in order. A part holding a message of a chat whose row the
// bundle carries holds that row too (so the row may go in several parts, and a message that cannot
// fit beside it is left out), whatever order the parts are taken in. No part is empty. Pure.
std::pair<std::vector<Bundle>, std::vector<std::string>> split_bundle(const Bundle& bundle, uint64_t budget);

}  // namespace corvane
