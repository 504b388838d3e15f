#include "core/housekeeping/cleanup.hpp"

#include <map>
#include <optional>
#include <system_error>
#include <vector>

#include "core/common/error.hpp"
#include "core/common/files.hpp"
#include "core/common/times.hpp"
#include "core/config/synced_roots.hpp"
#include "core/housekeeping/recently_deleted.hpp"
#include "core/housekeeping/tombstones.hpp"

namespace corvane {

namespace {

// now - then, without overflow at the extremes of either.
__int128 age(int64_t now_ms, int64_t then_ms) { return static_cast<__int128>(now_ms) - then_ms; }

// Deletes the regular files at or below `target` modified at or before `ts`, then the folders that
// emptied; newer files stay with their folders. A link at `target` is neither followed nor removed.
void delete_up_to(const fs::path& target, int64_t ts) {
    std::error_code ec;
    const fs::file_type type = fs::symlink_status(target, ec).type();
    if (type == fs::file_type::regular) {
        if (file_mtime_ms(target) <= ts) fs::remove(target, ec);  // failures: the next run tries again
        return;
    }
    if (type != fs::file_type::directory) return;
    for (const fs::path& file : regular_files_below(target))
        if (file_mtime_ms(file) <= ts) fs::remove(file, ec);  // as above
    remove_empty_dirs(target);
}

// Carries out one tombstone, the newest of its path, on this computer's copy. Only what peer sync
// carries can have been deleted elsewhere: a path outside the synced roots (the chat database, the
// settings, the secrets) is never touched.
void carry_out(const fs::path& account_dir, const Tomb& tomb) {
    if (!is_safe_relative_path(tomb.path) || !is_synced_path(tomb.path)) return;
    const bool purged_or_moved = tomb.state == "purged" || tomb.state == "moved";
    const bool deleted = tomb.state == "deleted" && tomb.trash;
    if (!purged_or_moved && !deleted) return;
    if (deleted && !is_trash_item_id(*tomb.trash)) return;
    const fs::path target = account_dir / tomb.path;
    if (!exists_itself(target) || !path_is_within(account_dir, target.parent_path())) return;
    if (purged_or_moved) {
        delete_up_to(target, tomb.ts);
        return;
    }
    const fs::path item = trash_dir(account_dir) / *tomb.trash;
    if (!path_is_within(account_dir, item)) return;
    try {
        move_tree(target, item / "files" / tomb.path, tomb.ts);
    } catch (const std::exception&) {
        // What did not move stays in place; the next run tries again.
    }
}

}  // namespace

bool is_trash_item_id(std::string_view id) {
    return !id.empty() && id != "." && id.find('/') == std::string_view::npos &&
           id.find('\\') == std::string_view::npos && id.find("..") == std::string_view::npos;
}

void purge_trash_item(const fs::path& account_dir, const std::string& id) {
    if (!is_trash_item_id(id)) throw Error("not a trash item");
    std::lock_guard trash_held(trash_lock());
    const fs::path trash = trash_dir(account_dir);
    const fs::path item = trash / id;
    if (exists_following_links(item)) {
        // A trash folder that leads out of the account folder is not ours to empty.
        if (!path_is_within(account_dir, trash)) throw Error("not a trash item");
        std::error_code ec;
        fs::remove_all(item, ec);  // a link at the item's place goes itself, its target stays
        if (ec) throw Error(ec.message());
    }
    write_tombstone(account_dir, Tomb{"purge-" + id, "trash/" + id, "purged", now_millis(), std::nullopt});
}

void trash_housekeeping(const fs::path& account_dir, int64_t now_ms) {
    // From the reading of the tombstones to the last purge: a restore between them would be undone.
    std::lock_guard trash_held(trash_lock());
    const std::vector<TombFile> all = read_tomb_files_named(account_dir, now_ms);
    std::map<std::string, const Tomb*> newest;  // by path, in byte order; the last met wins
    for (const TombFile& f : all) newest[f.tomb.path] = &f.tomb;
    for (const auto& [path, tomb] : newest) carry_out(account_dir, *tomb);

    for (const Item& item : list_trash(account_dir)) {
        if (age(now_ms, item.deleted_at) <= kTrashKeepMs) continue;
        try {
            purge_trash_item(account_dir, item.id);
        } catch (const std::exception&) {
            // The item stays listed and the next run tries again.
        }
    }
    for (const TombFile& f : all) {
        if (age(now_ms, f.tomb.ts) <= kTombstoneKeepMs) continue;
        std::error_code ec;
        fs::remove(f.file, ec);  // the file read, whatever its name; a failure is tried again next run
    }
}

void trash_housekeeping(const fs::path& account_dir) { trash_housekeeping(account_dir, now_millis()); }

}  // namespace corvane
