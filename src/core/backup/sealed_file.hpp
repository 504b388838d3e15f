// The sealed backup file: "CVNB1", then the backup archive cut into pieces of 1,048,576 bytes, each
// sealed with AES-256-GCM under the backup key: u32 little-endian L (sealed length, piece + 16), a
// fresh 12-byte nonce, then the ciphertext and its tag. No count, no total, no end marker.
//
// Sealing and opening stream piece by piece, so a backup is never held whole on the way to or from a
// file. A backup key is never logged or put into an error text.
#pragma once
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/account/keys/account_keys.hpp"
#include "core/backup/archive.hpp"
#include "core/common/files.hpp"

namespace corvane {

struct AppPaths;
class ChatStore;

inline constexpr std::string_view kBackupMagic = "CVNB1";
inline constexpr size_t kBackupPieceSize = size_t{1} << 20;

// The account's backup key from secrets.toml. Throws the secret store's error, Error("Sign in again
// to turn backups on (the backup key is made from your password at sign-in).") without one, the hex
// decoder's error for a value that is not hex and Error("bad backup key") for any length but 32
// bytes. Blocking.
AccountKey load_backup_key(const AppPaths& paths);

// Seals bytes written to it into a sealed backup file handed piece by piece to `sink`; the magic
// goes out at the first write or at finish. finish() seals the last, shorter piece. Throws
// Error("could not seal") when the cipher fails, and whatever the sink throws.
class BackupSealer {
public:
    using Sink = std::function<void(std::string_view)>;
    BackupSealer(const AccountKey& key, Sink sink);
    void write(std::string_view bytes);
    void finish();

private:
    void seal_piece();
    AccountKey key_;
    Sink sink_;
    std::string piece_;
    bool started_ = false;
};

// Opens a sealed backup file fed to it in any cuts, handing the archive's bytes to `sink` piece by
// piece as each opens. Throws Error("not a Corvane backup") for a wrong magic (or a file shorter than
// it, at finish), Error("backup is cut short") at finish when a piece is left incomplete, and
// Error("the key does not open this backup (wrong password?)") for a piece the key does not open
// (wrong key, a changed byte, L below 16 or above a whole piece's).
class BackupOpener {
public:
    using Sink = std::function<void(std::string_view)>;
    BackupOpener(const AccountKey& key, Sink sink);
    void write(std::string_view bytes);
    void finish();

private:
    AccountKey key_;
    Sink sink_;
    std::string pending_;
    bool magic_seen_ = false;
};

// The archive a sealed backup file holds, opened piece by piece as it is read from the file: it
// holds a piece or two of the file and of the archive at a time, whatever the file's size. Errors as
// BackupOpener's (the magic at the first run, a cut piece at the end), and the file system's.
// Blocking.
class SealedFileReader : public ArchiveReader {
public:
    // Opens the file at `path`; throws the file system's error.
    SealedFileReader(const AccountKey& key, const std::filesystem::path& path);
    // Reads the file open at `fd` from its first byte.
    SealedFileReader(const AccountKey& key, unique_fd fd);
    void rewind() override;
    std::string_view next() override;

private:
    AccountKey key_;
    unique_fd fd_;
    std::string buffer_;
    std::string plain_;
    std::unique_ptr<BackupOpener> opener_;
    bool done_ = false;
};

// The whole sealed file of an archive held in memory.
std::string seal_backup_file(const AccountKey& key, std::string_view archive);

// The archive a whole sealed file holds (errors as BackupOpener's).
std::string read_backup_file(const AccountKey& key, std::string_view file);

// The archive the sealed file at `path` holds, read in pieces (errors as BackupOpener's, and the
// file system's). Blocking.
std::string read_backup_file_at(const AccountKey& key, const std::filesystem::path& path);

// Builds the account folder's backup archive and seals it straight into `dest`: written to
// "<dest>.part" as it is made and renamed over `dest` when whole; the ".part" file is removed on
// failure. Throws the build's, the seal's or the file system's error. Blocking.
void write_sealed_backup_file(const AppPaths& paths, const ChatStore& store, const std::vector<std::string>& include,
                              const AccountKey& key, const std::filesystem::path& dest);

}  // namespace corvane
