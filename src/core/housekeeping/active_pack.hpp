// The active interface pack: at most one per computer. Its archive and record live in the data
// folder's `ui-pack` folder (pack.tar.gz, active.json), which every account shares; its files live in
// memory in one slot that the node owns (not a global, so that each test starts clean) and that an
// account switch leaves alone. While a pack is active the web-file fallback serves a file from it
// before the built-in file of that name.
//
// The slot's lock is taken for reading by every look-up (the look-up and the copy) and every status
// (to take a reference), and for writing only to swap the reference; a pack is never changed once
// built, so a reader holding one needs nothing more. Loading reads, hashes and unpacks without any
// lock. Nothing here throws: a pack on disk that does not check out is logged and removed.
#pragma once
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "core/housekeeping/ui_pack.hpp"

namespace corvane {

namespace fs = std::filesystem;

// The pack in memory; built once, never changed.
struct ActivePack {
    std::string notes;
    PackFiles files;
    uint64_t seq = 0;
};

// The slot: a reader-writer lock around the shared reference (empty when no pack is active).
class ActivePackSlot {
public:
    std::shared_ptr<const ActivePack> get() const;
    // Puts `pack` in place of whatever the slot held.
    void put(std::shared_ptr<const ActivePack> pack);
    // Empties the slot and gives what it held.
    std::shared_ptr<const ActivePack> take();

private:
    mutable std::shared_mutex mutex_;  // guards pack_
    std::shared_ptr<const ActivePack> pack_;
};

// <data folder>/ui-pack, and the files in it.
fs::path ui_pack_dir(const fs::path& data_dir);

// The record of active.json: members taken by name, others ignored; a `seq` that is not a
// non-negative integer counts as 0, a text member that is missing or not text as "".
struct ActivePackRecord {
    std::string app;
    std::string notes;
    uint64_t seq = 0;
    std::string sha256;
    std::string sig;
};
// Nothing when `text` is not JSON; a record with an empty `app` when it is JSON but not an object.
std::optional<ActivePackRecord> read_active_pack_record(std::string_view text);
// Compact, members in name order: {"app","notes","seq","sha256","sig"}.
std::string active_pack_record_text(const ActivePackRecord& record);

// Loads the pack kept in the data folder into the slot, as the node's background work does at every
// start: a missing or unreadable active.json, or one that is not JSON, changes nothing; a record for
// another app version removes the folder silently; an archive that cannot be read, whose digest or
// signature is not the record's, or that does not unpack is logged as a warning ("interface pack on
// disk not used: <why>") and the folder removed; a good one logs "interface pack <seq> in use".
// Blocking file work.
void load_active_ui_pack(ActivePackSlot& slot, const fs::path& data_dir);

// A copy of the active pack's file of exactly that name (no "/" removed, nothing resolved, no case
// folded); nothing when no pack is active or it has no such file.
std::optional<std::string> ui_pack_file(const ActivePackSlot& slot, std::string_view name);

// The status: {"app": "1.0.0", "enabled": <the build takes packs>, "notes", "seq"} (0 and "" when no
// pack is active), members in name order.
nlohmann::json ui_pack_status(const ActivePackSlot& slot);

// Empties the slot and removes the ui-pack folder (errors ignored); logs "interface pack withdrawn;
// built-in screens in use" when a pack was active. The highest seq ever installed (ui-pack-seq in the
// data folder) stays. Blocking file work.
void withdraw_ui_pack(ActivePackSlot& slot, const fs::path& data_dir);

}  // namespace corvane
