// The file side of a bundle, as blocking jobs for the blocking pool: reading the files a peer asked
// for, and writing the files a peer sent. Neither follows a symbolic link anywhere on the way: a path
// with a link on it is passed over without a note, so a link in the account folder never leads a
// read or a write outside it.
#pragma once
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "core/sync/file_index.hpp"
#include "core/sync/sync_records.hpp"

namespace corvane {

// The files of `paths` that the index would list (a safe relative path under a synced root, a
// regular file with no link on any component, at most 64 MiB, not "~"-ended or hidden, not covered
// by a file tombstone, not in the folder of a deleted chat), in the order asked, each read whole.
// Never throws: what cannot be served is left out.
std::vector<FileData> read_bundle_files(const std::filesystem::path& account_dir,
                                        const std::vector<std::string>& paths, const DeletedChats& deleted = {});
// The same, with the tombstones' list from what `tombs` holds.
std::vector<FileData> read_bundle_files(const std::filesystem::path& account_dir,
                                        const std::vector<std::string>& paths, const DeletedChats& deleted,
                                        KeptTombstones& tombs);

struct FilesApplied {
    uint64_t count = 0;
    // One per file taken in, in the order handled: its path, or "<path> (memory lines added)",
    // "<path> (services merged)", "<path> (its time could not be kept: <now> instead of <asked>)".
    std::vector<std::string> notes;
};

// Writes the acceptable files (tombstones/ first): a safe path under a synced root, not covered by a
// file tombstone here, not in the folder of a deleted chat, written only when missing here, older here, or of the same time with other
// bytes (so a stale copy never replaces a newer edit); through a fresh temporary file beside it
// (".<random>.cvn-tmp") and a rename, with the sent time kept. A memory file gets the received lines
// it lacks appended in place, under append_file's lock, so that no line appended here meanwhile is
// lost; services.json is merged entry by entry by merge_received_services, in turn with this computer's
// own changes to it (a copy here that cannot be read fails the job, never merged as empty; one whose
// text does not read is first set aside as services.json.unreadable, as load_services does). A file
// below an agent's folder ("agents/<slug>/...") is decided on and written under agent_files_mutex
// (team/agents.hpp), on the tombstones as they are then, and not at all while that agent is in the
// trash here (its folder missing, its newest tombstone "deleted" with the trash item here). Then applies the
// file tombstones to the folder and purges old trash. Throws Error "<path>: <reason>" for content
// that is not base64, or the file system's text; the files before it stay written, none after it
// is, and the clean-up does not run. Applies of this program take turns (a peer's push may come
// while this computer applies its own pull), so each decides on what the one before it wrote.
FilesApplied apply_bundle_files(const std::filesystem::path& account_dir, const std::vector<FileData>& files,
                                const DeletedChats& deleted = {});
// The same, with the tombstones' list from what `tombs` holds.
FilesApplied apply_bundle_files(const std::filesystem::path& account_dir, const std::vector<FileData>& files,
                                const DeletedChats& deleted, KeptTombstones& tombs);

}  // namespace corvane
