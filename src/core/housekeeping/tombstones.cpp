/*
 * Writes tombstones one file each and reduces a folder of them to the active list that
 * is_tombstoned matches paths against. The folder readers share read_tomb_files_at, which parses
 * the files, passes over those too far ahead and sorts the rest by time. active_of depends on that
 * order, since the last entry met for a path wins. KeptTombstones puts a cache keyed by folder in
 * front of the same chain.
 */
#include "core/housekeeping/tombstones.hpp"

#include <algorithm>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>

#include "core/common/files.hpp"
#include "core/common/small_cache.hpp"
#include "core/common/text.hpp"
#include "core/common/times.hpp"
#include "core/housekeeping/stored_record.hpp"
#include "core/record/record_codec.hpp"
#include "core/record/record_io.hpp"

namespace corvane::rec {
// `trash` is the one member not marked required, matching its optional type.
CVN_RECORD(Tomb, required("id", &Tomb::id), required("path", &Tomb::path), required("state", &Tomb::state),
           required("ts", &Tomb::ts), field("trash", &Tomb::trash))
}  // namespace corvane::rec

namespace corvane {

namespace {

// <account>/tombstones
fs::path tombstones_dir(const fs::path& account_dir) { return account_dir / "tombstones"; }

}  // namespace

std::string tomb_text(const Tomb& tomb) { return stored_record_text(tomb); }

std::optional<Tomb> parse_tomb(std::string_view text) { return read_stored_record<Tomb>(text); }

void write_tombstone(const fs::path& account_dir, const Tomb& tomb) {
    const fs::path dir = tombstones_dir(account_dir);
    create_dirs(dir);
    write_file_atomic(dir / (tomb.id + ".json"), tomb_text(tomb));
}

namespace {

// read_tomb_files_named, telling whether a tombstone was passed over for lying too far ahead.
std::vector<TombFile> read_tomb_files_at(const fs::path& account_dir, int64_t now_ms, bool& ahead) {
    std::vector<TombFile> out;
    std::error_code ec;
    fs::directory_iterator it(tombstones_dir(account_dir), ec);
    // A missing folder gives an empty list, and a listing error midway ends the loop with what was
    // read so far.
    for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
        std::string text;
        try {
            text = read_file(it->path());
        } catch (const std::exception&) {
            continue;  // a folder, or a file that went away: not a tombstone
        }
        std::optional<Tomb> tomb = parse_tomb(text);
        if (!tomb) continue;
        // `ts` comes from the file and may be any int64, so the subtraction is widened: a hugely
        // negative value minus the clock would overflow. Exactly kTombAheadMs ahead still counts.
        if (static_cast<__int128>(tomb->ts) - now_ms > kTombAheadMs) {
            ahead = true;
            continue;
        }
        out.push_back(TombFile{std::move(*tomb), it->path()});
    }
    // Stable, so files with equal `ts` stay in listing order and active_of takes the later listed
    // one.
    std::stable_sort(out.begin(), out.end(), [](const TombFile& a, const TombFile& b) { return a.tomb.ts < b.tomb.ts; });
    return out;
}

std::vector<Tomb> tombs_of(std::vector<TombFile> files) {
    std::vector<Tomb> out;
    for (TombFile& f : files) out.push_back(std::move(f.tomb));
    return out;
}

}  // namespace

std::vector<Tomb> read_tomb_files(const fs::path& account_dir) {
    bool ahead = false;
    return tombs_of(read_tomb_files_at(account_dir, now_millis(), ahead));
}

std::vector<TombFile> read_tomb_files_named(const fs::path& account_dir, int64_t now_ms) {
    bool ahead = false;
    return read_tomb_files_at(account_dir, now_ms, ahead);
}

namespace {

// The state is tested only after the newest entry is chosen: "deleted" at 100 then "restored" at
// 200 leaves the path out, and a further "deleted" at 300 lists it with 300. The map holds
// pointers into `all`, which must not change meanwhile.
ActiveTombs active_of(const std::vector<Tomb>& all) {
    std::map<std::string, const Tomb*> newest;  // the last met wins: the newest, or the later listed
    for (const Tomb& t : all) newest[t.path] = &t;
    ActiveTombs out;
    for (const auto& [path, tomb] : newest)
        if (tomb->state != "restored") out.emplace_back(path, tomb->ts);
    return out;
}

}  // namespace

ActiveTombs read_tombstones(const fs::path& account_dir) {
    bool ahead = false;
    return active_of(tombs_of(read_tomb_files_at(account_dir, now_millis(), ahead)));
}

struct KeptTombstones::Lists {
    struct Kept {
        std::optional<FileIdentity> identity;
        ActiveTombs active;
    };
    SmallCache<std::string, Kept> by_folder{8};
};

KeptTombstones::KeptTombstones() : lists_(std::make_unique<Lists>()) {}
// Defined here because unique_ptr needs the complete Lists to destroy it.
KeptTombstones::~KeptTombstones() = default;

ActiveTombs KeptTombstones::read(const fs::path& account_dir) {
    const fs::path dir = tombstones_dir(account_dir);
    // Taken before the read: a change during the read moves it, so the next call reads again.
    const std::optional<FileIdentity> now = file_identity(dir);
    auto current = [&now](const Lists::Kept& kept) { return still_current(kept.identity, now); };
    if (auto kept = lists_->by_folder.find(dir.native(), current)) return std::move(kept->active);
    bool ahead = false;
    ActiveTombs active = active_of(tombs_of(read_tomb_files_at(account_dir, now_millis(), ahead)));
    // A tombstone passed over for lying ahead counts once its time comes, with the folder unchanged.
    if (now && now->settled && !ahead) lists_->by_folder.put(dir.native(), Lists::Kept{now, active});
    // A list that was not kept is still returned; the next call then reads the folder again.
    return active;
}

bool is_tombstoned(std::string_view path, int64_t mtime_ms, const ActiveTombs& list) {
    for (const auto& [covered, ts] : list) {
        // The size test keeps the index in range, and the '/' test stops at whole components:
        // "agents/a" covers "agents/a/x" but not "agents/ab".
        const bool under = path == covered ||
                           (path.size() > covered.size() && path.starts_with(covered) && path[covered.size()] == '/');
        // With `ts` 500, a copy modified at 500 is covered and one at 501 is not. The search then
        // goes on, since a folder above may have a later entry.
        if (under && ts >= mtime_ms) return true;
    }
    return false;
}

}  // namespace corvane
