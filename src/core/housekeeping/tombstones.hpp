// Tombstones: one small JSON file per deleted, moved, purged or restored path of the account folder,
// in <account>/tombstones/<id>.json. Peer sync leaves every file that an active tombstone covers out
// of what it offers, pulls and writes, so a deleted thing does not come back from another computer;
// the clean-up carries the tombstones out on this computer's own copy.
//
// Writing reports the file system's text; reading never fails (an unreadable or invalid file is
// passed over in silence). Plain blocking file work without locks of its own.
#pragma once
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/common/signed_request.hpp"

namespace corvane {

namespace fs = std::filesystem;

// One tombstone. `path` is relative to the account folder ("agents/<slug>", "trash/<item id>") and
// covers everything below it; `ts` is Unix milliseconds.
struct Tomb {
    std::string id;                    // the file's stem
    std::string path;
    std::string state;                 // "deleted", "moved", "purged" or "restored"
    int64_t ts = 0;
    std::optional<std::string> trash;  // for "deleted": the trash item keeping the path's content
    bool operator==(const Tomb&) const = default;
};

// The active tombstones: (path, ts) of the newest tombstone of each path that is not "restored",
// in ascending byte order of path.
using ActiveTombs = std::vector<std::pair<std::string, int64_t>>;

// The file's text: the members in order, indented by two spaces, `trash` null when none.
std::string tomb_text(const Tomb& tomb);
// Reads one tombstone file's text; nothing when it is not one JSON object of the record.
std::optional<Tomb> parse_tomb(std::string_view text);

// Writes <account>/tombstones/<id>.json (the folder made when missing), replacing a file of that
// id. Throws Error with the file system's text.
void write_tombstone(const fs::path& account_dir, const Tomb& tomb);

// How far a tombstone's time may lie ahead of this computer's clock: as far as a signed request's
// (another computer's clock may be that far ahead, no further). A tombstone further ahead would hide
// and delete every copy of its path, however recent, for as long as it lies ahead, so it is passed
// over like an invalid file until its time comes within reach.
inline constexpr int64_t kTombAheadMs = kSignatureWindowSeconds * 1000;

// Every valid tombstone, oldest first (equal `ts` in the order of the folder listing), leaving out
// those more than kTombAheadMs ahead of the clock.
std::vector<Tomb> read_tomb_files(const fs::path& account_dir);

// A tombstone and the file it was read from.
struct TombFile {
    Tomb tomb;
    fs::path file;
};
// read_tomb_files with the file of each, the clock at `now_ms`.
std::vector<TombFile> read_tomb_files_named(const fs::path& account_dir, int64_t now_ms);

// The active list of the account folder, read anew.
ActiveTombs read_tombstones(const fs::path& account_dir);

// The active lists of tombstones folders, each kept with the folder's identity when it was read.
// Tombstones are written whole under a temporary name and renamed into place, and removed whole, so
// every change to the set moves the folder's change time; a folder changed a moment ago is read every
// time. An account holds thousands of tombstones, and the trash list and every sync ask for them.
// The engine state holds one (beside the sync's file hashes); calls may come from several threads.
class KeptTombstones {
public:
    KeptTombstones();
    ~KeptTombstones();
    KeptTombstones(const KeptTombstones&) = delete;
    KeptTombstones& operator=(const KeptTombstones&) = delete;

    // The active list of the account folder: the kept one while the folder is unchanged.
    ActiveTombs read(const fs::path& account_dir);

private:
    struct Lists;
    std::unique_ptr<Lists> lists_;
};

// Whether a copy of `path` modified at `mtime_ms` is covered: an active entry of that path, or of a
// folder above it (whole components), whose `ts` is at least mtime_ms.
bool is_tombstoned(std::string_view path, int64_t mtime_ms, const ActiveTombs& list);

}  // namespace corvane
