// The backup archive: the account folder packed as a tar archive (regular files only) inside a gzip
// stream, built and unpacked as plain blocking work for the pool of blocking workers.
//
// Building streams: the archive's bytes go to a sink piece by piece as the walk meets the files, so a
// large folder is never held whole. A file or folder that is gone by the time the walk opens it is
// passed over; one that cannot be listed or read whole fails the build, so that an archive never
// leaves out part of the account folder unnoticed.
//
// Unpacking checks the whole stream first (gzip CRC and length, every tar header, the end marker)
// and writes nothing when it is cut ("backup is cut short") or damaged. Only regular-file entries are
// written; an entry whose place, or any folder on the way to it inside the account folder, is a
// symbolic link is passed over, never written through.
#pragma once
#include <array>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace corvane {

struct AppPaths;
class ChatStore;

// How a restore's staging folders in the account folder begin (core/backup/restore.hpp): no backup
// holds one.
inline constexpr std::string_view kRestoreStagingPrefix = ".restore-";

// One named group of top-level entries of the account folder that a person may choose for a backup.
struct BackupPart {
    std::string_view id;
    std::string_view label;
    std::vector<std::string_view> names;
};

// The backup parts, in the order they are offered.
extern const std::array<BackupPart, 6> BACKUP_PARTS;

// Whether the path (relative to the account folder) goes into an archive built with the include list
// (part ids; an empty list takes everything). A first component no part lists is always taken;
// values that match no id exactly choose nothing.
bool backup_includes(const std::vector<std::string>& include, std::string_view relative_path);

// Receives the archive's bytes in order; a throw ends the build with that error.
using BackupSink = std::function<void(std::string_view)>;

// Called with each folder and file the walk listed, just before it opens it (for tests).
using BackupWalkHook = std::function<void(const std::filesystem::path&)>;

// Builds the backup archive of the account folder into `sink`: a consistent copy of the chat
// database first (as "mossgate.db", when the include list takes it), then every other regular file
// the walk admits, folder by folder in byte order of the names (never what a restore stages). Uses "tmp/backup-mossgate.db" in the
// account folder meanwhile. Throws the chat database copy's error, the sink's, and Error("could not
// read <path>: <reason>") for a folder that cannot be listed or a file that cannot be read whole (one
// that became shorter while it was read included). Blocking.
void write_backup_archive(const AppPaths& paths, const ChatStore& store, const std::vector<std::string>& include,
                          const BackupSink& sink, const BackupWalkHook& before_opening = {});

// The same, the whole archive returned (for small folders and tests).
std::string write_backup_archive(const AppPaths& paths, const ChatStore& store,
                                 const std::vector<std::string>& include);

// The bytes of a backup archive, handed out in runs from the first byte on. A restore reads an
// archive twice (checked whole first, then unpacked), so a reader can start over; neither pass
// holds more than a few runs, whatever the archive's size.
class ArchiveReader {
public:
    virtual ~ArchiveReader() = default;
    // Starts again at the first byte.
    virtual void rewind() = 0;
    // The next run, valid until the next call; empty at the end. Throws the reader's own error.
    virtual std::string_view next() = 0;
};

// An archive held in memory, handed out in runs of a megabyte.
class ArchiveBytes : public ArchiveReader {
public:
    explicit ArchiveBytes(std::string_view bytes) : bytes_(bytes) {}
    void rewind() override { pos_ = 0; }
    std::string_view next() override;

private:
    std::string_view bytes_;
    size_t pos_ = 0;
};

// Reads the whole archive without writing anything: the gzip stream whole (its CRC and length), every
// tar header and the end marker. Throws Error("backup is cut short") for a stream that ends early,
// Error with the reader's text for damaged bytes, and the reader's own errors. Reads from the
// reader's first byte (rewinds it first). Blocking.
void check_backup_archive(ArchiveReader& archive);
void check_backup_archive(std::string_view archive);

// Unpacks a checked archive into the account folder, in archive order, each file written beside its
// place and renamed over it with the archive's modification time. Entries with an absolute path or a
// ".." component, non-regular entries and entries below or at a symbolic link are passed over. Before
// "mossgate.db" is written, its "-wal" and "-shm" companions are removed: THE CALLER MUST HAVE
// CLOSED THE CHAT STORE. Files the archive does not hold stay. Runs check_backup_archive first, so a
// cut or damaged archive writes nothing; a write failure throws, and what was written stays.
// `before_writing`, when given, runs once the archive is checked and before anything is written (a
// restore closes the chat store there); its throw ends the unpacking. Blocking.
void unpack_backup_archive(const std::filesystem::path& account_dir, ArchiveReader& archive,
                           const std::function<void()>& before_writing = {});
void unpack_backup_archive(const std::filesystem::path& account_dir, std::string_view archive,
                           const std::function<void()>& before_writing = {});

}  // namespace corvane
