// The sealed backup file: a header, then the backup archive cut into pieces of 1,048,576 bytes, each
// sealed with AES-256-GCM under the backup key: u32 little-endian L (sealed length, piece + 16), a
// fresh 12-byte nonce, then the ciphertext and its tag. No count, no total, no end marker.
//
// The header is "CVNB2", u16 little-endian n (1..256) and the n bytes of the account id (UTF-8) of
// the account that made the file, whose backup key (made from its password with that id) seals it.
// Files written without an account id, and those of earlier versions, have "CVNB1" alone; they were
// sealed under the key of this computer's account. The account id is no secret (it is the key's
// salt); nothing secret is in the header.
//
// Sealing and opening stream piece by piece, so a backup is never held whole on the way to or from a
// file. A backup key or password is never logged or put into an error text.
#pragma once
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/account/keys/account_keys.hpp"
#include "core/backup/archive.hpp"
#include "core/common/files.hpp"

namespace corvane {

struct AppPaths;
class ChatStore;

inline constexpr std::string_view kBackupMagic = "CVNB1";           // names no account
inline constexpr std::string_view kBackupMagicWithAccount = "CVNB2";  // names the account that made it
inline constexpr size_t kMaxBackupAccountId = 256;
inline constexpr size_t kBackupPieceSize = size_t{1} << 20;

inline constexpr const char* kBackupKeyDoesNotOpen = "the key does not open this backup (wrong password?)";
// The answer to a restore without a password that the stored backup key cannot open, flagged with
// kBackupNeedsPasswordFlag so that the page asks for the password.
inline constexpr const char* kBackupNeedsPassword =
    "This backup was made with another password or by another account. Type the password of the account that made it.";
inline constexpr const char* kBackupNeedsPasswordFlag = "needs_password";

// The header of a sealed file.
struct BackupHeader {
    size_t size = 0;                        // its bytes, where the first piece begins
    std::optional<std::string> account_id;  // the account that made the file; none for "CVNB1"
};

// The bytes of the header the sealer writes for `account_id`: 5 without one (or with one too long to
// name), else 7 and its length.
size_t backup_header_size(std::string_view account_id);

// The header at the start of `bytes`, or nothing while they are too few to tell. Throws
// Error("not a Corvane backup") for a wrong magic or an id length of 0 or above 256.
std::optional<BackupHeader> parse_backup_header(std::string_view bytes);

// The account's backup key from secrets.toml, nothing without one. Throws the secret store's error,
// the hex decoder's and Error("bad backup key") as load_backup_key does. Blocking.
std::optional<AccountKey> stored_backup_key(const AppPaths& paths);

// The account's backup key from secrets.toml. Throws the secret store's error, Error("Sign in again
// to turn backups on (the backup key is made from your password at sign-in).") without one, the hex
// decoder's error for a value that is not hex and Error("bad backup key") for any length but 32
// bytes. Blocking.
AccountKey load_backup_key(const AppPaths& paths);

// Seals bytes written to it into a sealed backup file handed piece by piece to `sink`; the header
// (naming `account_id`, see the top) goes out at the first write or at finish. finish() seals the last, shorter piece. Throws
// Error("could not seal") when the cipher fails, and whatever the sink throws.
class BackupSealer {
public:
    using Sink = std::function<void(std::string_view)>;
    BackupSealer(const AccountKey& key, std::string_view account_id, Sink sink);
    void write(std::string_view bytes);
    void finish();

private:
    void start();
    void seal_piece();
    AccountKey key_;
    std::string header_;
    Sink sink_;
    std::string piece_;
    bool started_ = false;
};

// Opens a sealed backup file fed to it in any cuts, handing the archive's bytes to `sink` piece by
// piece as each opens. Throws Error("not a Corvane backup") for a wrong header (or a file shorter than
// its magic, at finish), Error("backup is cut short") at finish when the header or a piece is left
// incomplete, and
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
    bool header_seen_ = false;
};

// The header of the sealed file open at `fd`, read from its first bytes (the file's offset is left
// alone). Throws as BackupOpener does for a header that is wrong or cut short, and the file
// system's error. Blocking.
BackupHeader read_backup_header(int fd);

// Whether `key` opens the first piece of the sealed file open at `fd` whose header is `header` (true
// for a file with no piece). Throws Error("backup is cut short") for a first piece cut short,
// kBackupKeyDoesNotOpen for one of a length no piece has, and the file system's error. Blocking.
bool backup_key_opens(const AccountKey& key, int fd, const BackupHeader& header);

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

// The reader of the sealed file open at `fd` under the key that opens it, checked on the first piece
// before anything is read on. With a `password`, the key is made from it and the file's own account
// id (`this_account_id` for a "CVNB1" file), and Error(kBackupKeyDoesNotOpen, 400) is thrown when it
// does not open the file; without one, the key is `stored`, and Error(kBackupNeedsPassword, 400) is
// thrown when there is none or it does not open the file. Both refusals carry the flag
// kBackupNeedsPasswordFlag. Throws the header's errors and the file system's. Blocking (making a
// key from a password takes a noticeable fraction of a second).
std::shared_ptr<ArchiveReader> open_sealed_backup(unique_fd fd, const std::optional<AccountKey>& stored,
                                                  const std::optional<std::string>& password,
                                                  std::string_view this_account_id);

// The whole sealed file of an archive held in memory, naming `account_id` (none when empty).
std::string seal_backup_file(const AccountKey& key, std::string_view archive, std::string_view account_id = {});

// The archive a whole sealed file holds (errors as BackupOpener's).
std::string read_backup_file(const AccountKey& key, std::string_view file);

// The archive the sealed file at `path` holds, read in pieces (errors as BackupOpener's, and the
// file system's). Blocking.
std::string read_backup_file_at(const AccountKey& key, const std::filesystem::path& path);

// Builds the account folder's backup archive and seals it, naming `account_id`, straight into `dest`: written to
// "<dest>.part" as it is made and renamed over `dest` when whole; the ".part" file is removed on
// failure. Throws the build's, the seal's or the file system's error. Blocking.
void write_sealed_backup_file(const AppPaths& paths, const ChatStore& store, const std::vector<std::string>& include,
                              const AccountKey& key, std::string_view account_id,
                              const std::filesystem::path& dest);

}  // namespace corvane
