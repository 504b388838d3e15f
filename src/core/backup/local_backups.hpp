// Local backups: sealed backup files of the account folder written into a folder the person chose,
// now or on a schedule, the newest few kept.
//
// A file counts as one of an account's backups only by its whole name:
// "corvane-<account folder>-YYYY-MM-DD_HH-MM.cvnbackup", so that the backups of the account folder
// "guest" never include those of "guest-2". Files of other accounts, other files and leftover
// ".part" files in the folder are listed (the first) or left alone (all of them), never pruned.
// A backup is written to a ".part" file of its own and renamed into place only when whole; pruned
// files go to the desktop trash (deleted only when that fails), so nothing is lost silently.
// The configuration is read and written through the engine state; no lock is held while an archive
// is built, sealed or written, and that work runs on the blocking pool.
#pragma once
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json_fwd.hpp>

#include "core/common/times.hpp"

namespace corvane {

namespace fs = std::filesystem;

struct EngineState;
struct LocalBackup;
class ArchiveReader;
class BlockingPool;

inline constexpr const char* kChooseBackupFolder = "Choose a folder for the backup first.";
inline constexpr const char* kBackupFolderUnusable = "The backup folder cannot be made or opened: ";
inline constexpr const char* kBackupFileUnreadable = "The backup file could not be read: ";

// The stored settings bounds.
inline constexpr uint32_t kMinEveryMinutes = 5;
inline constexpr uint32_t kMaxEveryMinutes = 10080;
inline constexpr uint32_t kMaxKeep = 100;

// "corvane-<folder>-<local time as %Y-%m-%d_%H-%M>.cvnbackup".
std::string local_backup_name(std::string_view account_folder, SysTime when);

// True when `name` has the whole form of a backup of the account folder (see the top).
bool is_local_backup_of(std::string_view name, std::string_view account_folder);

// The settings as POST /api/account/backup/local stores them: enabled, folder and include from
// `body`, every_minutes held to 5..10080, keep to 1..100, last_run and last_error from `stored`.
LocalBackup settings_to_store(const LocalBackup& body, const LocalBackup& stored);

// Whether a scheduled backup is due at `now`: enabled, a folder that is not blank, and last_run
// missing, unreadable, or at least max(every_minutes, 5) whole minutes past (never in the future).
bool local_backup_due(const LocalBackup& settings, SysTime now);

// The folder of the settings with "~" expanded; nothing when it is unset or blank.
std::optional<fs::path> local_backup_folder(const LocalBackup& settings);

// The ".cvnbackup" files of a folder, newest first (equal times in the folder's order), each
// {"file", "name", "size", "when", "mine"}. Throws Error when the folder cannot be listed. Blocking.
nlohmann::json list_backup_files(const fs::path& folder, std::string_view account_folder);

// Moves the account's files beyond the newest max(keep, 1) to the desktop trash (see the top).
// Every failure is ignored. Blocking.
void prune_local_backups(const fs::path& folder, uint32_t keep, std::string_view account_folder);

// Moves one file to the desktop trash, or deletes it when that fails; failures are ignored.
void discard_backup_file(const fs::path& path);

struct LocalBackupMade {
    std::string file;  // the full path of the new file
    uint64_t size = 0;        // the sealed file's bytes
    uint64_t plain_size = 0;  // the archive's bytes
};

// One local backup now with the stored settings, whatever `enabled` says; then the pruning, and
// last_run set and last_error cleared in config.toml. Throws Error with the texts above, those of
// the backup key, the archive and the seal, the file system's, or the save's.
boost::asio::awaitable<LocalBackupMade> make_local_backup(std::shared_ptr<EngineState> engine,
                                                          std::shared_ptr<BlockingPool> blocking);

// Opens the sealed backup file at `file` ("~" expanded) for reading its archive piece by piece,
// under the stored backup key or, given the `password` of the account that made it, the key made
// from that (see open_sealed_backup). Throws the secret store's errors, kBackupFileUnreadable + the
// system's text, or open_sealed_backup's errors.
// The reader throws the opening's errors as it goes.
boost::asio::awaitable<std::shared_ptr<ArchiveReader>> open_local_backup(std::shared_ptr<EngineState> engine,
                                                                         std::shared_ptr<BlockingPool> blocking,
                                                                         std::string file,
                                                                         std::optional<std::string> password);

}  // namespace corvane
