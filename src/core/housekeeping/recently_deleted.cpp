/*
 * Keeps deleted paths as item folders under trash/ and lists them again. Moving works file by
 * file: a walk collects the regular files, each is renamed or copied to the same relative place in
 * the item, and the emptied folders are then removed. A tombstone follows each moved path, and the
 * listing drops items whose own tombstone says they were purged. The clean-up uses the same
 * walking and moving helpers. Nothing here takes trash_lock() itself, so a caller that moves
 * things must already hold it.
 */
#include "core/housekeeping/recently_deleted.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <limits>
#include <set>
#include <system_error>

#include <spdlog/spdlog.h>

#include "core/common/error.hpp"
#include "core/common/files.hpp"
#include "core/common/text.hpp"
#include "core/common/times.hpp"
#include "core/common/uuid.hpp"
#include "core/housekeeping/stored_record.hpp"
#include "core/housekeeping/tombstones.hpp"
#include "core/record/record_codec.hpp"
#include "core/record/record_io.hpp"

namespace corvane::rec {
// The quoted names are the keys stored in item.json, so renaming one would leave items already on
// disk with a key this record no longer knows.
CVN_RECORD(Item, required("id", &Item::id), required("kind", &Item::kind), required("name", &Item::name),
           required("agent", &Item::agent), field("project", &Item::project), required("deleted_at", &Item::deleted_at),
           required("summary", &Item::summary), field("folders", &Item::folders), field("chats", &Item::chats))
}  // namespace corvane::rec

namespace corvane {

namespace {

constexpr int64_t kDayMs = 86'400'000;

[[noreturn]] void throw_fs(const std::error_code& ec) { throw Error(ec.message()); }

}  // namespace

fs::path trash_dir(const fs::path& account_dir) { return account_dir / "trash"; }

std::recursive_mutex& trash_lock() {
    // Built on the first call, which C++ makes thread-safe. It has to be recursive:
    // trash_housekeeping holds it while calling purge_trash_item, which locks it again on the same
    // thread.
    static std::recursive_mutex lock;
    return lock;
}

std::vector<fs::path> regular_files_below(const fs::path& dir) {
    std::vector<fs::path> out;
    std::error_code ec;
    fs::recursive_directory_iterator it(dir, fs::directory_options::skip_permission_denied, ec);
    // increment(ec) is used instead of ++, which would throw when a folder vanishes during the
    // walk.
    for (; !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
        std::error_code type_ec;
        // symlink_status looks at the entry itself, so a link to a file is not collected.
        if (it->symlink_status(type_ec).type() == fs::file_type::regular) out.push_back(it->path());
    }
    return out;
}

Item read_item_file(const fs::path& item_dir) {
    const std::string text = read_file(item_dir / "item.json");
    // Turns away an array or a bare value with a clear text before the record reader sees it.
    if (!trim_ascii(text).starts_with('{')) throw Error("item.json does not hold a JSON object");
    return read_json_document<Item>(text);
}

std::string item_text(const Item& item) { return stored_record_text(item); }

std::optional<Item> parse_item(std::string_view text) { return read_stored_record<Item>(text); }

void write_item(const fs::path& item_dir, const Item& item) {
    // Written beside and renamed over: an item is never half there, so none drops out of the list
    // because its record was cut short.
    write_file_atomic(item_dir / "item.json", item_text(item));
}

namespace {

std::vector<Item> trash_items(const fs::path& account_dir, const ActiveTombs& tombs) {
    std::set<std::string> purged;
    for (const auto& [path, ts] : tombs)
        if (path.starts_with("trash/")) purged.insert(path.substr(6));
    std::vector<Item> out;
    std::error_code ec;
    // With no trash folder yet, `ec` is set, the loop does not run and the list is empty.
    fs::directory_iterator it(trash_dir(account_dir), ec);
    for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
        std::string text;
        try {
            text = read_file(it->path() / "item.json");
        } catch (const std::exception& e) {
            // Not listed, so it cannot be restored from the list; its files stay in the trash folder.
            spdlog::warn("cannot read {}: {}", (it->path() / "item.json").string(), e.what());
            continue;
        }
        auto item = parse_item(text);
        if (!item || purged.contains(item->id)) continue;
        out.push_back(std::move(*item));
    }
    std::stable_sort(out.begin(), out.end(), [](const Item& a, const Item& b) { return a.deleted_at > b.deleted_at; });
    return out;
}

}  // namespace

std::vector<Item> list_trash(const fs::path& account_dir) { return trash_items(account_dir, read_tombstones(account_dir)); }

std::vector<Item> list_trash(const fs::path& account_dir, KeptTombstones& kept) {
    return trash_items(account_dir, kept.read(account_dir));
}

int64_t days_left(int64_t deleted_at, int64_t now_ms) {
    // Deleted 36 hours ago, one whole day has passed and 29 are left. A deletion stamped 12 hours
    // ahead truncates to 0 days and gives 30; one stamped 36 hours ahead gives 31.
    const __int128 elapsed = static_cast<__int128>(now_ms) - deleted_at;  // no overflow at the extremes
    const __int128 left = kTrashDays - elapsed / kDayMs;                  // division truncates toward zero
    if (left < 0) return 0;
    if (left > std::numeric_limits<int64_t>::max()) return std::numeric_limits<int64_t>::max();
    return static_cast<int64_t>(left);
}

nlohmann::json trash_list_json(const std::vector<Item>& items, int64_t now_ms) {
    nlohmann::json out = nlohmann::json::array();
    for (const Item& item : items) {
        // nlohmann::json sorts object keys by name, which gives the member order whatever the
        // order written here.
        out.push_back(nlohmann::json{
            {"agent", item.agent},
            {"chats", item.chats.size()},
            {"days_left", days_left(item.deleted_at, now_ms)},
            {"deleted_at", item.deleted_at},
            {"id", item.id},
            {"kind", item.kind},
            {"name", item.name},
            {"summary", item.summary},
        });
    }
    return out;
}

void trash_path(const fs::path& account_dir, Item& item, const fs::path& item_dir, const std::string& path) {
    // Taken before the move, so a file written at this path while the move runs is newer than the
    // tombstone and is not carried off by it on another computer.
    const int64_t began = now_millis();
    move_tree(account_dir / path, item_dir / "files" / path, std::numeric_limits<int64_t>::max());
    write_tombstone(account_dir, Tomb{new_uuid_v4(), path, "deleted", began, item.id});
    // Changes only the record in memory; item.json holds the path once the caller has called
    // write_item.
    item.folders.push_back(path);
}

void move_tree(const fs::path& from, const fs::path& to, int64_t until_ms) {
    std::error_code ec;
    // A missing source is nothing to do; a link in its place is not followed.
    if (fs::symlink_status(from, ec).type() != fs::file_type::directory) return;
    // Listed first, moved after: the walk never meets its own moves.
    for (const fs::path& file : regular_files_below(from)) {
        // A file changed after the cut-off stays, and its folder stays with it, since only empty
        // folders are removed at the end.
        if (file_mtime_ms(file) > until_ms) continue;
        const fs::path target = to / file.lexically_relative(from);
        create_dirs(target.parent_path());
        // A rename would silently replace the target, so this is tested first; the copy already in
        // place wins.
        if (exists_itself(target)) {
            // remove() returns false without an error when the file is already gone, and that is
            // not treated as a failure.
            if (!fs::remove(file, ec) && ec) throw_fs(ec);
            continue;
        }
        fs::rename(file, target, ec);
        if (!ec) continue;
        // Across file systems: a copy, then the source goes.
        ec.clear();
        fs::copy_file(file, target, ec);
        if (ec) throw_fs(ec);
        // The source goes only after the copy succeeded, so a failed copy leaves it where it was.
        if (!fs::remove(file, ec) && ec) throw_fs(ec);
    }
    remove_empty_dirs(from);
}

void remove_empty_dirs(const fs::path& dir) {
    std::error_code ec;
    if (fs::symlink_status(dir, ec).type() != fs::file_type::directory) return;
    std::vector<fs::path> dirs{dir};
    fs::recursive_directory_iterator it(dir, fs::directory_options::skip_permission_denied, ec);
    for (; !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
        std::error_code type_ec;
        if (it->symlink_status(type_ec).type() == fs::file_type::directory) dirs.push_back(it->path());
    }
    auto depth = [](const fs::path& p) { return std::distance(p.begin(), p.end()); };
    // Deepest first: a/b/c must go before a/b can be empty, and a/b before a. `dir` itself is in
    // the list and comes last.
    std::stable_sort(dirs.begin(), dirs.end(), [&](const fs::path& a, const fs::path& b) { return depth(a) > depth(b); });
    // As rmdir refuses a folder with anything in it, a file that arrives after the walk is not
    // lost.
    for (const fs::path& d : dirs) ::rmdir(d.c_str());  // only an empty folder goes; failures ignored
}

void touch_tree(const fs::path& dir) {
    // The first slot is the access time, left alone. The fresh modification time puts the files
    // past the cut-off of earlier tombstones, so the clean-up does not move or delete them for
    // those.
    const struct timespec times[2] = {{0, UTIME_OMIT}, {0, UTIME_NOW}};
    for (const fs::path& file : regular_files_below(dir)) ::utimensat(AT_FDCWD, file.c_str(), times, AT_SYMLINK_NOFOLLOW);
}

int64_t file_mtime_ms(const fs::path& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0 || st.st_mtim.tv_sec < 0) return 0;
    // Rounds down to whole milliseconds: 12 s and 345,678,901 ns give 12345. This is the unit
    // tombstone times are compared in.
    return static_cast<int64_t>(st.st_mtim.tv_sec) * 1000 + st.st_mtim.tv_nsec / 1'000'000;
}

}  // namespace corvane
