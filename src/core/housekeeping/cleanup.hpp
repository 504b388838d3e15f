// The end of a trash item: purging it for good (by the person, or 30 days after its deletion), and
// the clean-up that carries out on this computer's copy of the account folder what the tombstones
// of every computer say (files of purged and moved paths deleted, files of paths deleted elsewhere
// moved into their trash item) and drops tombstones older than 180 days.
//
// Neither ever acts outside the account folder: an id must name one entry directly inside trash/,
// a tombstone's path must be a safe relative path under the synced roots (config/synced_roots.hpp), and
// a place whose real path (links followed) lies outside the account folder is passed over. A
// tombstone dated more than kTombAheadMs ahead is not carried out (housekeeping/tombstones.hpp).
// Plain blocking file work under trash_lock() (recently_deleted.hpp); it tolerates files that
// appear or vanish under it (peer sync writes at the same time).
#pragma once
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

namespace corvane {

namespace fs = std::filesystem;

// An item is purged by the clean-up once it was deleted more than this long ago.
inline constexpr int64_t kTrashKeepMs = 2'592'000'000;       // 30 days
// A tombstone file is deleted once its time lies more than this far back.
inline constexpr int64_t kTombstoneKeepMs = 15'552'000'000;  // 180 days

// Whether `id` can name a trash item: not empty, not ".", holding no "/", "\" or "..".
bool is_trash_item_id(std::string_view id);

// Removes trash/<id> with everything in it (a link standing there is removed, never followed) and
// writes the "purged" tombstone "purge-<id>" for "trash/<id>", also when this computer holds no
// such folder, so the other computers purge their copies too. Throws "not a trash item" for a
// refused id (nothing changes), else the file system's text (no tombstone is written when the
// removal fails).
void purge_trash_item(const fs::path& account_dir, const std::string& id);

// The clean-up at `now_ms`: carries out the newest tombstone of every path (of those not dated more
// than kTombAheadMs after `now_ms`), purges the items deleted more than 30 days ago and deletes the
// tombstone files older than 180 days. Never fails: every error is passed over, and the next run
// tries again.
void trash_housekeeping(const fs::path& account_dir, int64_t now_ms);
// The same at the current time.
void trash_housekeeping(const fs::path& account_dir);

}  // namespace corvane
