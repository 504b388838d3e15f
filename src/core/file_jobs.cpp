#include "core/file_jobs.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <cerrno>
#include <fcntl.h>
#include <memory>
#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "core/common/error.hpp"
#include "core/common/files.hpp"
#include "core/config/paths.hpp"
#include "core/common/text.hpp"
#include "core/common/trash.hpp"

namespace corvane {

// ---- the desktop trash -----------------------------------------------------------------------------

std::string trash_file_job(const std::string& path) {
    try {
        move_to_trash(fs::path(path));
    } catch (const std::exception& e) {
        throw Error(path + " could not be moved to the Trash (" + e.what() + ")");
    }
    return "moved " + path + " to the Trash";
}

// ---- restoring a backup archive --------------------------------------------------------------------

namespace {

constexpr size_t kBlock = 32768;
constexpr const char* kChatDatabase = "mossgate.db";

struct ArchiveCloser {
    void operator()(archive* a) const { archive_read_free(a); }
};

std::string archive_error(archive* a, const char* fallback) {
    const char* text = archive_error_string(a);
    return text && *text ? text : fallback;
}

// The entry's path without its "." and empty parts; nothing when it is absolute or climbs out.
std::optional<fs::path> safe_entry_path(std::string_view raw) {
    fs::path out;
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
        if (archive_entry_hardlink(entry) != nullptr) continue;
        const mode_t type = archive_entry_filetype(entry);
        if (type != AE_IFREG && type != AE_IFDIR) continue;

        const fs::path target = root / *rel;
        if (type == AE_IFDIR) {
            if (!path_is_within(root, target)) continue;
            create_dirs(target);
            continue;
        }
        if (!path_is_within(root, target.parent_path())) continue;
        if (*rel == kChatDatabase) {
            ::unlink((root / "mossgate.db-wal").c_str());
            ::unlink((root / "mossgate.db-shm").c_str());
        }
        create_dirs(target.parent_path());
        unpack_file(a.get(), entry, target);
    }
}

// ---- the local backup folder -----------------------------------------------------------------------

namespace {

constexpr std::string_view kBackupSuffix = ".cvnbackup";

std::optional<struct stat> entry_metadata(const fs::path& entry) {
    struct stat st;
    if (::lstat(entry.c_str(), &st) != 0) return std::nullopt;
    return st;
}

SysTime modification_time(const struct stat& st) {
    return SysTime(std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec));
}

std::string own_prefix(const AppPaths& paths) {
    return "corvane-" + current_account_folder(paths) + "-";
}

}  // namespace

std::optional<nlohmann::ordered_json> local_backup_entry(const fs::path& entry, const AppPaths& paths) {
    const std::string name = utf8_lossy(entry.filename().native());
    if (!name.ends_with(kBackupSuffix)) return std::nullopt;
    std::optional<struct stat> st = entry_metadata(entry);
    if (!st || st->st_mtim.tv_sec < 0) return std::nullopt;
    nlohmann::ordered_json out = nlohmann::ordered_json::object();
    out["file"] = utf8_lossy(entry.native());
    out["name"] = name;
    out["size"] = static_cast<uint64_t>(st->st_size);
    out["when"] = static_cast<uint64_t>(st->st_mtim.tv_sec);
    out["mine"] = name.starts_with(own_prefix(paths));
    return out;
}

std::optional<std::pair<SysTime, fs::path>> own_backup_entry(const fs::path& entry, const AppPaths& paths) {
    const std::string name = utf8_lossy(entry.filename().native());
    if (!name.starts_with(own_prefix(paths)) || !name.ends_with(kBackupSuffix)) return std::nullopt;
    std::optional<struct stat> st = entry_metadata(entry);
    if (!st) return std::nullopt;
    return std::pair{modification_time(*st), entry};
}

// ---- the account's computers -----------------------------------------------------------------------

bool has_wrapped_key_elsewhere(const nlohmann::json& computer, std::string_view node_id) {
    if (!computer.is_object()) return false;
    auto id = computer.find("node_id");
    if (id != computer.end() && id->is_string() && id->get_ref<const std::string&>() == node_id) return false;
    auto key = computer.find("wrapped_key");
    return key != computer.end() && key->is_string() && !key->get_ref<const std::string&>().empty();
}

std::optional<std::pair<std::string, std::string>> string_members(const std::string& name, const nlohmann::json& value) {
    if (!value.is_string()) return std::nullopt;
    return std::pair{name, value.get<std::string>()};
}

std::optional<std::pair<std::string, std::string>> printable_header_pairs(std::string_view name, std::string_view value) {
    for (char c : value) {
        const auto b = static_cast<unsigned char>(c);
        if (b != '\t' && (b < 0x20 || b > 0x7E)) return std::nullopt;
    }
    return std::pair{std::string(name), std::string(value)};
}

}  // namespace corvane
