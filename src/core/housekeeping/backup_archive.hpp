// Restoring a backup: a gzip-compressed tar archive unpacked into the account folder. Plain
// blocking work for the pool of blocking workers.
//
// Unpacking never writes outside the account folder: entry paths are judged on real paths, with
// the links already in the folder resolved, and a link found at a file's place is replaced, never
// written through.
#pragma once
#include <filesystem>
#include <string_view>

namespace corvane {

// Unpacks a gzip-compressed tar archive (a backup) into the account folder, in archive order,
// replacing existing files (each written beside its target first, then renamed over it). Files of
// the folder that the archive does not hold stay.
//
// Only regular files and folders are unpacked. Passed over without a word: absolute paths, paths
// with a ".." component, links, hard links, devices and pipes, and any entry whose place, once the
// links already in the folder are resolved, lies outside `account_dir`.
//
// The chat database "mossgate.db" is replaced as a file, and its "-wal" and "-shm" companions are
// removed first. THE CALLER MUST CLOSE THE CHAT STORE BEFORE CALLING THIS and open it again after:
// replacing the database under an open connection corrupts it.
//
// Throws Error on bytes that are not gzip, a broken entry or a refused write; what was unpacked
// before stays.
void restore_backup_archive(std::string_view archive_bytes, const std::filesystem::path& account_dir);

}  // namespace corvane
