/*
 * Unpacks a gzip-compressed tar held in memory, one entry at a time in archive order. Each
 * header's path is first reduced to a plain relative one and the entry's kind is checked; then its
 * place is compared with the account folder's real path, and after that a folder is made or the
 * data is streamed into a temporary file. An entry that fails a check is skipped and the loop goes
 * on, while a broken archive throws.
 */
#include "core/housekeeping/backup_archive.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <optional>
#include <string>

#include "core/common/error.hpp"
#include "core/common/files.hpp"
#include "core/store/store.hpp"

namespace corvane {

namespace fs = std::filesystem;

namespace {

constexpr size_t kBlock = 32768;

// archive_read_free also closes the reader, so every throw during the restore releases it.
struct ArchiveCloser {
    void operator()(archive* a) const { archive_read_free(a); }
};

std::string archive_error(archive* a, const char* fallback) {
    const char* text = archive_error_string(a);
    // Copied into a string, since libarchive's text belongs to the handle, which is freed while
    // the Error travels up.
    return text && *text ? text : fallback;
}

// The entry's path without its "." and empty parts; nothing when it is absolute or climbs out.
std::optional<fs::path> safe_entry_path(std::string_view raw) {
    fs::path out;
    // "./notes//a.txt" becomes "notes/a.txt", while a ".." part is kept so that the check below
    // sees it.
    for (const fs::path& part : fs::path(raw))
        if (!part.empty() && part != ".") out /= part;
    if (!is_safe_relative_name(out.native())) return std::nullopt;
    return out;
}

// Writes the entry's data to "<target>.cvn-tmp" and renames it over the target.
void unpack_file(archive* a, archive_entry* entry, const fs::path& target) {
    // The archive's permission bits (never more than rwx for all).
    const mode_t mode = archive_entry_perm(entry) & 0777;
    AtomicFileWriter out(target, {.mode = mode ? mode : 0644, .temp = TempName::fixed_no_follow});
    std::unique_ptr<char[]> buf(new char[kBlock]);
    for (;;) {
        la_ssize_t n = archive_read_data(a, buf.get(), kBlock);
        if (n < 0) throw Error(archive_error(a, "broken archive entry"));
        if (n == 0) break;
        out.write(std::string_view(buf.get(), static_cast<size_t>(n)));
    }
    if (archive_entry_mtime_is_set(entry)) {
        struct timespec times[2];
        times[0].tv_sec = 0;
        // Leaves the access time alone; the second slot is the modification time.
        times[0].tv_nsec = UTIME_OMIT;
        times[1].tv_sec = archive_entry_mtime(entry);
        times[1].tv_nsec = archive_entry_mtime_nsec(entry);
        ::futimens(out.fd(), times);  // the content matters more than its time
    }
    out.commit();
}

}  // namespace

void restore_backup_archive(std::string_view archive_bytes, const fs::path& account_dir) {
    std::error_code ec;
    const fs::path root = fs::canonical(account_dir, ec);
    if (ec) throw Error(ec.message());

    std::unique_ptr<archive, ArchiveCloser> a(archive_read_new());
    if (!a) throw Error("out of memory");
    archive_read_support_filter_gzip(a.get());
    archive_read_support_format_tar(a.get());
    if (archive_read_open_memory(a.get(), archive_bytes.data(), archive_bytes.size()) != ARCHIVE_OK)
        throw Error(archive_error(a.get(), "invalid gzip header"));
    // Only a gzip stream is a backup; a bare tar is refused as well.
    if (archive_filter_code(a.get(), 0) != ARCHIVE_FILTER_GZIP) throw Error("invalid gzip header");

    for (;;) {
        archive_entry* entry = nullptr;
        int status = archive_read_next_header(a.get(), &entry);
        if (status == ARCHIVE_EOF) return;
        if (status != ARCHIVE_OK && status != ARCHIVE_WARN) throw Error(archive_error(a.get(), "broken archive entry"));

        const char* raw = archive_entry_pathname(entry);
        std::optional<fs::path> rel = safe_entry_path(raw ? raw : "");
        if (!rel) continue;
        // A hard link in a tar can present itself as a regular file, so the type test below would
        // not catch it.
        if (archive_entry_hardlink(entry) != nullptr) continue;
        const mode_t type = archive_entry_filetype(entry);
        if (type != AE_IFREG && type != AE_IFDIR) continue;

        const fs::path target = root / *rel;
        if (type == AE_IFDIR) {
            if (!path_is_within(root, target)) continue;
            create_dirs(target);
            continue;
        }
        // Only the parent is tested: a link at the file's own place is replaced by the rename, but
        // a link among the folders above would be passed through.
        if (!path_is_within(root, target.parent_path())) continue;
        // SQLite could replay an old "-wal" into the new database, so the companions go before the
        // file is replaced. One that does not exist is no error.
        if (*rel == kChatDbName) {
            const std::string database = chat_db_path(root).native();
            ::unlink((database + "-wal").c_str());
            ::unlink((database + "-shm").c_str());
        }
        create_dirs(target.parent_path());
        unpack_file(a.get(), entry, target);
    }
}

}  // namespace corvane
